#pragma once
// The lock of the code base, in a form clang's thread-safety analysis understands. A member
// declared GUARDED_BY(mu_) may be read or written only while mu_ is held; a function declared
// REQUIRES(mu_) may be called only with it held. The clang builds turn every breach into a
// compile error (-Werror=thread-safety); on other compilers the annotations expand to nothing.
//
// It sits below every other library because every layer locks, the log included.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QZ_THREAD_ANNOTATION(lock_returned(x))

namespace qz::base {

// A std::mutex the analysis knows as a lock. Take it with a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope. Unlock and Lock step out of the
// lock and back within the scope. The waits go through the lock, so that a condition variable
// releases the mutex while it waits and holds it again when it returns; a predicate that reads
// guarded members says so with REQUIRES: [&]() REQUIRES(mu_) { return !queue_.empty(); }.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  // False when the time ran out with `ready` still false.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qz::base
