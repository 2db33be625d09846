// The request-seed engine of request_params.h, open to tests.
#pragma once

#include <cstdint>

// Reseeds the calling thread's engine for request seeds.
void reseed_request_seeds_for_test(uint64_t seed);
