// The image path's large buffers come from one arena per process: address
// space reserved once, backed as the pictures need it. Its pages stay between
// requests (a repeated picture of the same or a smaller size touches no new
// page) and go back after an idle minute. Small blocks come from malloc; a
// large one that does not fit beside the others gets pages of its own.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "image/image_input.h"
#include "image/image_input_internal.h"
#include "platform/pages.h"

namespace image_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks outside the arena start with a header; the caller's bytes follow,
// aligned as malloc aligns.
enum class Kind : size_t { heap, pages };
struct Header {
  size_t capacity;
  Kind kind;
};
constexpr size_t kHeader = 16;
static_assert(sizeof(Header) == kHeader);
constexpr size_t kAlign = 64;                    // arena blocks start on a cache line
constexpr size_t kCommitStep = size_t{2} << 20;  // the arena is backed in steps of this

struct Block {
  size_t begin, end;  // offsets in the arena
};

struct Arena {
  Mutex mutex ACQUIRED_AFTER(image_input_mutex);  // nothing nests in it
  std::condition_variable changed;                // wakes the idle watcher
  uint8_t* base = nullptr;                        // kArenaBytes reserved on first use (under `mutex`), then fixed
  size_t committed GUARDED_BY(mutex) = 0;         // [0, committed) is backed
  size_t dirty GUARDED_BY(mutex) = 0;             // bytes from here on are zero since they were backed
  std::vector<Block> used GUARDED_BY(mutex);      // by offset
  Clock::time_point last_use GUARDED_BY(mutex){};
  bool overflowed GUARDED_BY(mutex) = false;  // a block did not fit since the arena was last empty
  bool watcher GUARDED_BY(mutex) = false;
};

Arena& arena() {
  static NoDestructor<Arena> a;  // the watcher and late frees use it
  return *a;
}

// The size the decoder's next allocation has when it is the picture it
// writes in full (0: none announced); per thread, as the decoder runs on one.
thread_local size_t t_written_in_full = 0;

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

bool in_arena(const Arena& a, const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return a.base && b >= a.base && b < a.base + kArenaBytes;
}

std::vector<Block>::iterator block_at(Arena& a, size_t begin) REQUIRES(a.mutex) {
  return std::lower_bound(a.used.begin(), a.used.end(), begin, [](const Block& b, size_t at) { return b.begin < at; });
}

// Offset where the gap after `at` ends (the next block, or the arena's end).
size_t gap_end(const Arena& a, std::vector<Block>::const_iterator next) REQUIRES(a.mutex) {
  return next == a.used.end() ? kArenaBytes : next->begin;
}

// Drops the arena's memory; no block in use.
void drop(Arena& a) REQUIRES(a.mutex) {
  if (a.committed) platform::pages_decommit(a.base, a.committed);
  a.committed = a.dirty = 0;
  a.overflowed = false;
}

// Drops the arena's memory if it has been idle long enough at `now`.
bool drop_if_idle(Arena& a, Clock::time_point now) REQUIRES(a.mutex) {
  if (a.committed == 0 || !a.used.empty() || now - a.last_use < kArenaIdle) return false;
  drop(a);
  return true;
}

// Waits for an idle minute and drops the arena's memory then.
void watch(Arena& a) {
  MutexLock lock(a.mutex);
  for (;;) {
    if (a.committed == 0 || !a.used.empty()) a.changed.wait(lock.native());
    else if (a.changed.wait_until(lock.native(), a.last_use + kArenaIdle) == std::cv_status::timeout)
      drop_if_idle(a, Clock::now());
  }
}

// Backs [0, end) of the arena.
bool commit_to(Arena& a, size_t end) REQUIRES(a.mutex) {
  if (end <= a.committed) return true;
  const size_t to = std::min(round_up(end, kCommitStep), kArenaBytes);
  if (!platform::pages_commit(a.base + a.committed, to - a.committed)) return false;
  if (a.committed == 0 && !a.watcher) {
    try {
      std::thread(watch, std::ref(a)).detach();
      a.watcher = true;
    } catch (const std::system_error&) {  // kept until the next start succeeds
    }
  }
  a.committed = to;
  a.changed.notify_all();
  return true;
}

// Takes [begin, end) into use. Returns how many bytes from begin may hold an
// earlier block's, for the caller to clear after unlocking.
size_t claim(Arena& a, size_t begin, size_t end) REQUIRES(a.mutex) {
  const size_t stale = a.dirty > begin ? std::min(a.dirty, end) - begin : 0;
  a.dirty = std::max(a.dirty, end);
  a.last_use = Clock::now();
  return stale;
}

// A block of the arena, or nullptr when it does not fit.
void* arena_take(size_t size, bool zeroed) {
  Arena& a = arena();
  const size_t len = round_up(std::max<size_t>(size, 1), kAlign);
  size_t stale = 0;
  uint8_t* p = nullptr;
  {
    MutexLock lock(a.mutex);
    if (!a.base && !(a.base = static_cast<uint8_t*>(platform::pages_reserve(kArenaBytes)))) return nullptr;
    // First fit from the start: the patch layout, taken last, then lands
    // where the decoder's planes and output were.
    size_t at = 0;
    auto next = a.used.begin();
    for (; next != a.used.end() && next->begin - at < len; ++next) at = next->end;
    if (kArenaBytes - at < len && next == a.used.end()) {
      a.overflowed = true;
      return nullptr;
    }
    if (!commit_to(a, at + len)) return nullptr;
    a.used.insert(next, Block{at, at + len});
    stale = claim(a, at, at + len);
    p = a.base + at;
  }
  if (zeroed && stale) std::memset(p, 0, stale);
  return p;
}

void* outside(size_t size, bool zeroed) {
  if (size > SIZE_MAX - kHeader - kCommitStep) return nullptr;
  char* raw = nullptr;
  Kind kind = Kind::heap;
  if (size >= kScratchMinArena) {
    // New pages read zero.
    const size_t len = round_up(size + kHeader, kAlign);
    raw = static_cast<char*>(platform::pages_reserve(len));
    if (raw && !platform::pages_commit(raw, len)) {
      platform::pages_release(raw, len);
      raw = nullptr;
    }
    kind = Kind::pages;
  } else {
    raw = static_cast<char*>(zeroed ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader));
  }
  if (!raw) return nullptr;
  *reinterpret_cast<Header*>(raw) = Header{size, kind};
  return raw + kHeader;
}

Header* header_of(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }

void* alloc(size_t size, bool zeroed) {
  if (size >= kScratchMinArena)
    if (void* p = arena_take(size, zeroed)) return p;
  return outside(size, zeroed);
}

}  // namespace

void* scratch_alloc(size_t size) {
  const bool full = size != 0 && size == t_written_in_full;
  return alloc(size, !full);
}

void* scratch_alloc_raw(size_t size) { return alloc(size, false); }

void* scratch_realloc(void* p, size_t size) {
  if (!p) return scratch_alloc(size);
  Arena& a = arena();
  size_t old_size = 0;
  {
    MutexLock lock(a.mutex);
    if (in_arena(a, p)) {
      const size_t begin = static_cast<size_t>(static_cast<uint8_t*>(p) - a.base);
      auto it = block_at(a, begin);
      old_size = it->end - begin;
      const size_t len = round_up(std::max<size_t>(size, 1), kAlign);
      if (len <= old_size) return p;
      // Grows in place into the gap after it.
      if (gap_end(a, std::next(it)) - begin >= len && commit_to(a, begin + len)) {
        const size_t stale = claim(a, it->end, begin + len);
        const size_t from = it->end;
        it->end = begin + len;
        lock.unlock();
        if (stale) std::memset(a.base + from, 0, stale);
        return p;
      }
    }
  }
  if (!old_size) {
    old_size = header_of(p)->capacity;
    if (size <= old_size) return p;
  }
  void* q = scratch_alloc(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(old_size, size));
  scratch_free(p);
  return q;
}

void scratch_free(void* p) {
  if (!p) return;
  Arena& a = arena();
  {
    MutexLock lock(a.mutex);
    if (in_arena(a, p)) {
      a.used.erase(block_at(a, static_cast<size_t>(static_cast<uint8_t*>(p) - a.base)));
      a.last_use = Clock::now();
      if (a.used.empty()) {
        if (a.overflowed) drop(a);  // a picture past the bound: its memory is not kept
        a.changed.notify_all();
      }
      return;
    }
  }
  Header* h = header_of(p);
  if (h->kind == Kind::pages) platform::pages_release(h, round_up(h->capacity + kHeader, kAlign));
  else std::free(h);
}

void scratch_written_in_full(size_t size) { t_written_in_full = size; }

size_t scratch_arena_bytes() {
  Arena& a = arena();
  MutexLock lock(a.mutex);
  return a.committed;
}

bool scratch_drop_if_idle(std::chrono::steady_clock::time_point now) {
  Arena& a = arena();
  MutexLock lock(a.mutex);
  return drop_if_idle(a, now);
}

}  // namespace image_detail
