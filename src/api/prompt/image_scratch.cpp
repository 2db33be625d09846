#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "prompt/image_input_internal.h"

namespace image_detail {

namespace {

// Each block starts with its capacity and whether its bytes are all zero; the
// caller's bytes follow, aligned as malloc aligns.
struct Header {
  size_t capacity;
  size_t zeroed;
};
constexpr size_t kHeader = 16;
static_assert(sizeof(Header) == kHeader);
constexpr size_t kMaxKeptBlocks = 8;

struct KeptBlocks {
  std::mutex mutex;
  std::condition_variable prepared;
  void* blocks[kMaxKeptBlocks] = {};
  size_t count = 0;
  size_t bytes = 0;
  size_t expected = 0;  // the size scratch_prepare is making ready, 0 if none
};

KeptBlocks& kept() {
  static KeptBlocks& k = *new KeptBlocks();  // never destroyed: a late free may still come
  return k;
}

Header* header_of(void* p) {
  return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
}
size_t capacity_of(void* p) {
  return header_of(p)->capacity;
}

void* fresh(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  char* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  *reinterpret_cast<Header*>(raw) = Header{size, 0};
  return raw + kHeader;
}

void release(void* p) {
  std::free(static_cast<char*>(p) - kHeader);
}

// Whether a block of `cap` bytes serves `size` without wasting most of it.
bool serves(size_t cap, size_t size) {
  return cap >= size && cap / 2 <= size;
}

// The smallest kept block that serves `size`, taken off the list; waits for a
// block being prepared that would serve it rather than take new pages.
void* take_kept(size_t size) {
  KeptBlocks& k = kept();
  std::unique_lock<std::mutex> lock(k.mutex);
  k.prepared.wait(lock, [&] { return !serves(k.expected, size); });
  size_t best = k.count;
  for (size_t i = 0; i < k.count; ++i) {
    const size_t cap = capacity_of(k.blocks[i]);
    if (serves(cap, size) && (best == k.count || cap < capacity_of(k.blocks[best]))) best = i;
  }
  if (best == k.count) return nullptr;
  void* p = k.blocks[best];
  k.blocks[best] = k.blocks[--k.count];
  k.bytes -= capacity_of(p);
  return p;
}

}  // namespace

void* scratch_alloc(size_t size) {
  if (size >= kScratchMinKept) {
    // Zeroed, as new pages would be: no byte of an earlier picture can show
    // through a decoder that reads what it never wrote.
    if (void* p = take_kept(size)) {
      if (!header_of(p)->zeroed) std::memset(p, 0, size);
      header_of(p)->zeroed = 0;
      return p;
    }
  }
  return fresh(size);
}

void* scratch_realloc(void* p, size_t size) {
  if (!p) return scratch_alloc(size);
  const size_t cap = capacity_of(p);
  if (size <= cap) return p;
  void* q = scratch_alloc(size);
  if (!q) return nullptr;
  std::memcpy(q, p, cap);
  scratch_free(p);
  return q;
}

void scratch_free(void* p) {
  if (!p) return;
  const size_t cap = capacity_of(p);
  if (cap >= kScratchMinKept) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.count < kMaxKeptBlocks && k.bytes + cap <= kScratchKeptBytes) {
      k.blocks[k.count++] = p;
      k.bytes += cap;
      return;
    }
  }
  release(p);
}

void scratch_expect(size_t size) {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.expected = size;
}

void scratch_prepare(size_t size) {
  void* p = fresh(size);
  if (p) {
    std::memset(p, 0, size);
    header_of(p)->zeroed = 1;
  }
  KeptBlocks& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.expected = 0;
    if (p && k.count < kMaxKeptBlocks) {
      k.blocks[k.count++] = p;
      k.bytes += size;
      p = nullptr;
    }
  }
  k.prepared.notify_all();
  if (p) release(p);
}

void scratch_trim() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  while (k.bytes > kScratchKeptBytes) {
    size_t largest = 0;
    for (size_t i = 1; i < k.count; ++i)
      if (capacity_of(k.blocks[i]) > capacity_of(k.blocks[largest])) largest = i;
    void* p = k.blocks[largest];
    k.blocks[largest] = k.blocks[--k.count];
    k.bytes -= capacity_of(p);
    release(p);
  }
}

size_t scratch_kept_bytes() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

}  // namespace image_detail
