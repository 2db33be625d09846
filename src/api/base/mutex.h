#pragma once
// Mutex and MutexLock: a std::mutex and its scoped lock as capabilities of
// clang's thread-safety analysis. Data names its lock with GUARDED_BY,
// functions say REQUIRES or EXCLUDES, and each shared lock names the locks it
// may be taken under with ACQUIRED_AFTER (ACQUIRED_BEFORE where the lower
// layer cannot see the higher one): the clang builds check all of it
// (-Wthread-safety -Wthread-safety-beta, as errors). Other compilers see no
// annotations.
#include <mutex>
#include <type_traits>

#include "base/no_destructor.h"

#if defined(__clang__)
#define TAVRIN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TAVRIN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TAVRIN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_THREAD_ATTRIBUTE(guarded_by(x))
#define ACQUIRED_AFTER(...) TAVRIN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVRIN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TAVRIN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;

  void lock() ACQUIRE() { mutex_->lock(); }
  void unlock() RELEASE() { mutex_->unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_->try_lock(); }

  // The std::mutex itself, only for a std::unique_lock that a condition
  // variable waits on (MutexLock holds one). The analysis does not see locks
  // taken through it: lock with MutexLock everywhere else.
  std::mutex& native() { return *mutex_; }

 private:
  // Never destroyed: a process-wide lock stays usable by a detached thread
  // while the process exits.
  NoDestructor<std::mutex> mutex_;
};
static_assert(std::is_trivially_destructible_v<Mutex>);

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  // Takes over a lock held after a successful try_lock.
  MutexLock(Mutex& m, std::adopt_lock_t) REQUIRES(m) : lock_(m.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // For std::condition_variable waits, which release and retake it.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
