// The object-id engine of api_objects.h, open to tests.
#pragma once

#include <cstdint>

// Reseeds the calling thread's id engine.
void reseed_object_ids_for_test(uint64_t seed);
