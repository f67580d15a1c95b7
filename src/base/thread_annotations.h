// Clang's thread-safety analysis: which lock guards which member, checked at compile time in the
// clang builds (-Wthread-safety). Other compilers see empty macros.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MANLESS_TSA(x) __attribute__((x))
#else
#define MANLESS_TSA(x)
#endif

#define CAPABILITY(x) MANLESS_TSA(capability(x))
#define SCOPED_CAPABILITY MANLESS_TSA(scoped_lockable)
#define GUARDED_BY(x) MANLESS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MANLESS_TSA(pt_guarded_by(x))
#define REQUIRES(...) MANLESS_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MANLESS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MANLESS_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MANLESS_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MANLESS_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) MANLESS_TSA(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MANLESS_TSA(no_thread_safety_analysis)

namespace base {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace base
