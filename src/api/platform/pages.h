#pragma once
// Address space reserved once and backed by memory in parts, so a buffer can
// keep its pages between uses and give them back without moving.

#include <cstddef>

namespace platform {

// Reserves `size` bytes of address space with no memory behind it; nullptr
// when none is left.
void* pages_reserve(size_t size);
// Backs [p, p + size) of a reservation with memory; pages never backed or
// given back read as zero. False when memory is short.
bool pages_commit(void* p, size_t size);
// Gives the memory of [p, p + size) back; the range stays reserved.
void pages_decommit(void* p, size_t size);
// Ends a reservation made by pages_reserve (`size` as reserved).
void pages_release(void* p, size_t size);

}  // namespace platform
