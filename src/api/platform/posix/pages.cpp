#include "platform/pages.h"

#include <sys/mman.h>

namespace platform {

void* pages_reserve(size_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool pages_commit(void* p, size_t size) { return mprotect(p, size, PROT_READ | PROT_WRITE) == 0; }

void pages_decommit(void* p, size_t size) {
  // A new inaccessible mapping over the range frees its pages and their charge.
  mmap(p, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

void pages_release(void* p, size_t size) { munmap(p, size); }

}  // namespace platform
