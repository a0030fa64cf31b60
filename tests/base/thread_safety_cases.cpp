// Cases for clang's thread-safety analysis, compiled (never linked) by thread_safety_test.cpp.
// A line marked "expect:" must draw an error containing the text after it; every other line
// must draw none.
#include <condition_variable>

#include "base/thread_safety.h"

using qz::base::Mutex;
using qz::base::MutexLock;

struct Counter {
  Mutex mu;
  std::condition_variable cv;
  int n GUARDED_BY(mu) = 0;

  void bumpLocked() REQUIRES(mu) { ++n; }

  int readUnlocked() {
    return n;  // expect: reading variable 'n' requires holding mutex 'mu'
  }
  void writeUnlocked() {
    n = 1;  // expect: writing variable 'n' requires holding mutex 'mu' exclusively
  }
  void callUnlocked() {
    bumpLocked();  // expect: calling function 'bumpLocked' requires holding mutex 'mu' exclusively
  }
  int readLocked() {
    MutexLock lock(mu);
    bumpLocked();
    return n;
  }
  int readAfterUnlock() {
    MutexLock lock(mu);
    lock.Unlock();
    return n;  // expect: reading variable 'n' requires holding mutex 'mu'
  }
  int readAfterRelock() {
    MutexLock lock(mu);
    lock.Unlock();
    lock.Lock();
    return n;
  }
  void lockTwice() {
    MutexLock lock(mu);
    MutexLock again(mu);  // expect: acquiring mutex 'mu' that is already held
  }
  void waitWithAnnotatedPredicate() {
    MutexLock lock(mu);
    lock.Wait(cv, [&]() REQUIRES(mu) { return n > 0; });
  }
  void waitWithBarePredicate() {
    MutexLock lock(mu);
    lock.Wait(cv, [&] { return n > 0; });  // expect: reading variable 'n' requires holding mutex 'mu'
  }
};
