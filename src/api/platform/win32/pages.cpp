/*
 * Reserves address space with no access, commits and decommits read-write pages inside it, and
 * releases the whole reservation.
 */
#include "platform/pages.h"

#include <windows.h>

namespace platform {

void* pages_reserve(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS); }

bool pages_commit(void* p, size_t size) { return VirtualAlloc(p, size, MEM_COMMIT, PAGE_READWRITE) != nullptr; }

void pages_decommit(void* p, size_t size) { VirtualFree(p, size, MEM_DECOMMIT); }

// The size is ignored: a release passes 0 and frees the entire reservation starting at p.
void pages_release(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace platform
