#pragma once
// Chan<T>: the queue between tasks. Bounded, many senders and receivers, closed by the producing
// end. Capacity 0 is a hand-over: send returns only once a receiver has taken the value.
// Sending on a closed channel, or closing twice, is a Panic (a sender blocked when the channel is
// closed panics too). Receivers drain what is buffered after close, then get nothing.
//
// Waking a blocked task costs a system call and a context switch, far more than the queue work:
// a send wakes a receiver only when one sleeps waiting for a first value, and a receiver that
// takes values in batches (recvBatch) is left to collect for a short while before it is woken.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/thread_safety.h"
#include "runtime/panic.h"

namespace qz::runtime {

// The value of a channel that only signals (by a send or by being closed).
struct Unit {};

// One waiting Select; channels wake it when they change. A hand-over channel may claim a
// sleeping Select for a value it leaves in its slot: the Select then takes that value before
// looking at any other case, so the value cannot be left without a receiver.
struct SelectWaiter {
  base::Mutex mu;
  std::condition_variable cv;
  bool woken GUARDED_BY(mu) = false;
  bool sleeping GUARDED_BY(mu) = false;            // waiting on cv, having found nothing ready
  const void* claimedBy GUARDED_BY(mu) = nullptr;  // the channel whose value this Select must take
  void wake() {
    base::MutexLock lock(mu);
    woken = true;
    if (sleeping) cv.notify_one();
  }
  // Called with the channel's lock held. Only a sleeping, unclaimed Select can be claimed: one
  // that is awake may be taking another case at this moment.
  bool claim(const void* channel) {
    base::MutexLock lock(mu);
    if (!sleeping || claimedBy != nullptr) return false;
    claimedBy = channel;
    woken = true;
    cv.notify_one();
    return true;
  }
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return capacity_; }

  // Blocks until the value is buffered (capacity > 0) or taken by a receiver (capacity 0).
  void send(T value) {
    base::MutexLock lock(mu_);
    if (closed_) throw Panic("send on closed channel");
    if (buf_.size() >= slots()) {
      ++blockedSenders_;
      lock.Wait(notFull_, [&]() REQUIRES(mu_) { return closed_ || buf_.size() < slots(); });
      --blockedSenders_;
    }
    if (closed_) throw Panic("send on closed channel");
    buf_.push_back(std::move(value));
    uint64_t ticket = ++pushed_;
    notifyReceivers();
    if (capacity_ > 0) return;
    lock.Wait(taken_, [&]() REQUIRES(mu_) { return closed_ || popped_ >= ticket; });
    if (popped_ < ticket) {  // closed with our value still in the slot: never delivered
      buf_.clear();
      throw Panic("send on closed channel");
    }
  }

  // Sends without blocking; false when the buffer is full. On a hand-over channel (capacity 0)
  // it succeeds only when a receiver will take the value: one blocked in recv, or a sleeping
  // Select, which is then bound to take this value. Panics when closed.
  bool trySend(T value) {
    base::MutexLock lock(mu_);
    if (closed_) throw Panic("send on closed channel");
    if (capacity_ > 0) {
      if (buf_.size() >= capacity_) return false;
    } else if (!buf_.empty() || !(blockedReceivers_ > 0 || claimSelect())) {
      return false;
    }
    buf_.push_back(std::move(value));
    ++pushed_;
    notifyReceivers();
    return true;
  }

  // Sends every value of [first, last) in order, as send() one by one would, but taking the lock
  // and waking receivers once per run of values that fit rather than once per value. The values
  // are copied, or moved through a std::move_iterator.
  template <class It>
  void sendBatch(It first, It last) {
    if (capacity_ == 0) {  // a hand-over waits for each value's receiver anyway
      for (; first != last; ++first) send(*first);
      return;
    }
    base::MutexLock lock(mu_);
    while (first != last) {
      if (closed_) throw Panic("send on closed channel");
      if (buf_.size() >= capacity_) {
        ++blockedSenders_;
        lock.Wait(notFull_, [&]() REQUIRES(mu_) { return closed_ || buf_.size() < capacity_; });
        --blockedSenders_;
        continue;
      }
      pushRunLocked(first, last);
    }
  }

  // Buffers, in order, as many values of [first, last) as there is room for now, and returns
  // how many it took; trySend for a run of values, under one lock. Panics when closed.
  template <class It>
  size_t trySendBatch(It first, It last) {
    if (capacity_ == 0) {
      size_t n = 0;
      for (; first != last && trySend(*first); ++first) ++n;
      return n;
    }
    base::MutexLock lock(mu_);
    if (closed_) throw Panic("send on closed channel");
    return pushRunLocked(first, last);
  }

  // Blocks for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    base::MutexLock lock(mu_);
    ++blockedReceivers_;
    lock.Wait(notEmpty_, [&]() REQUIRES(mu_) { return closed_ || !buf_.empty(); });
    --blockedReceivers_;
    return popLocked();
  }

  // As recv, but gives up after `timeout` (nothing; see drained() to tell a time-out from the end).
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
    base::MutexLock lock(mu_);
    ++blockedReceivers_;
    lock.WaitFor(notEmpty_, timeout, [&]() REQUIRES(mu_) { return closed_ || !buf_.empty(); });
    --blockedReceivers_;
    return popLocked();
  }

  // Blocks for at least one value, then moves every buffered value to `out` (cleared first) in one
  // step; false once the channel is closed and drained. With a `linger`, the receiver collects
  // values for up to that long before it takes them, and is woken early only when the buffer is
  // three quarters full or the channel closes; it sleeps until a first value arrives only after a
  // whole linger found nothing. A steady stream of values thus costs one wake-up per batch rather
  // than one per value. Values are only delayed by it, never lost or reordered.
  template <class Rep = int64_t, class Period = std::ratio<1>>
  bool recvBatch(std::vector<T>& out,
                 std::chrono::duration<Rep, Period> linger = std::chrono::duration<Rep, Period>::zero()) {
    out.clear();
    base::MutexLock lock(mu_);
    lingerLocked(lock, linger);
    if (buf_.empty() && !closed_) {
      ++blockedReceivers_;
      lock.Wait(notEmpty_, [&]() REQUIRES(mu_) { return closed_ || !buf_.empty(); });
      --blockedReceivers_;
      lingerLocked(lock, linger);
    }
    if (buf_.empty()) return false;  // closed and drained
    out.reserve(buf_.size());
    popRunLocked(out, buf_.size());
    return true;
  }

  // Lets values gather for up to `linger`, as recvBatch does, then appends every buffered value to
  // `out` and returns how many; it never waits for a first value. For a Select's task woken by one
  // value: a steady stream of values then wakes it once per batch rather than once per value.
  template <class Rep, class Period>
  size_t gatherBatch(std::vector<T>& out, std::chrono::duration<Rep, Period> linger) {
    base::MutexLock lock(mu_);
    lingerLocked(lock, linger);
    return popRunLocked(out, buf_.size());
  }

  // Appends to `out` up to `max` values that are ready now, in one step, and returns how many;
  // for a task woken by one value (a Select) to take the others that arrived with it.
  size_t tryRecvBatch(std::vector<T>& out, size_t max) {
    base::MutexLock lock(mu_);
    return popRunLocked(out, max);
  }

  // A value if one is ready now.
  std::optional<T> tryRecv() {
    base::MutexLock lock(mu_);
    return popLocked();
  }

  void close() {
    base::MutexLock lock(mu_);
    if (closed_) throw Panic("close of closed channel");
    closed_ = true;
    notFull_.notify_all();
    taken_.notify_all();
    notEmpty_.notify_all();
    lingerCv_.notify_all();
    for (auto* w : waiters_) w->wake();
  }

  bool closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive: every later recv returns nothing at once.
  bool drained() const {
    base::MutexLock lock(mu_);
    return closed_ && buf_.empty();
  }
  size_t size() const {
    base::MutexLock lock(mu_);
    return buf_.size();
  }

  // Select's side: ready to receive (a value or the end), and the waiters to wake on changes.
  bool readyToRecv() const {
    base::MutexLock lock(mu_);
    return closed_ || !buf_.empty();
  }
  // Takes a value if one is ready (true, `out` set), or reports the end (true, `out` empty) in
  // one step, so that no value sent before close can be mistaken for the end.
  bool tryRecvOrEnd(std::optional<T>& out) {
    base::MutexLock lock(mu_);
    out = popLocked();
    return out.has_value() || closed_;
  }
  void attach(SelectWaiter* w) {
    base::MutexLock lock(mu_);
    waiters_.push_back(w);
  }
  void detach(SelectWaiter* w) {
    base::MutexLock lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  size_t slots() const { return capacity_ > 0 ? capacity_ : 1; }
  size_t lingerWakeAt() const { return capacity_ >= 4 ? capacity_ * 3 / 4 : std::max<size_t>(capacity_, 1); }

  // Waits up to `linger` while values gather: woken early once the buffer is three quarters full
  // (so that senders never wait on a lingering receiver) or the channel closes.
  template <class Rep, class Period>
  void lingerLocked(base::MutexLock& lock, std::chrono::duration<Rep, Period> linger) REQUIRES(mu_) {
    if (linger <= linger.zero() || closed_ || buf_.size() >= lingerWakeAt()) return;
    ++lingeringReceivers_;
    lock.WaitFor(lingerCv_, linger, [&]() REQUIRES(mu_) { return closed_ || buf_.size() >= lingerWakeAt(); });
    --lingeringReceivers_;
  }

  std::optional<T> popLocked() REQUIRES(mu_) {
    if (buf_.empty()) return std::nullopt;
    T v = std::move(buf_.front());
    buf_.pop_front();
    ++popped_;
    if (blockedSenders_ > 0) notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  // Buffers values from `first` on while there is room (capacity > 0), counts them and wakes
  // receivers; returns how many, `first` left at the first value not taken.
  template <class It>
  size_t pushRunLocked(It& first, It last) REQUIRES(mu_) {
    size_t run = 0;
    for (; first != last && buf_.size() < capacity_; ++first, ++run) buf_.push_back(*first);
    if (run > 0) {
      pushed_ += run;
      notifyReceivers(run);
    }
    return run;
  }

  // Appends up to `max` buffered values to `out`, counts them and wakes senders; returns how many.
  size_t popRunLocked(std::vector<T>& out, size_t max) REQUIRES(mu_) {
    size_t n = 0;
    for (; n < max && !buf_.empty(); ++n) {
      out.push_back(std::move(buf_.front()));
      buf_.pop_front();
    }
    if (n > 0) {
      popped_ += n;
      if (blockedSenders_ > 0) notFull_.notify_all();
      if (capacity_ == 0) taken_.notify_all();
    }
    return n;
  }

  // After a value was buffered: wake a receiver that sleeps for a first value, a batching one
  // only once the buffer is three quarters full, and the Selects that wait on this channel.
  void notifyReceivers(size_t added = 1) REQUIRES(mu_) {
    if (blockedReceivers_ > 0) added > 1 ? notEmpty_.notify_all() : notEmpty_.notify_one();
    if (lingeringReceivers_ > 0 && buf_.size() >= lingerWakeAt()) lingerCv_.notify_all();
    for (auto* w : waiters_) w->wake();
  }

  bool claimSelect() REQUIRES(mu_) {
    for (auto* w : waiters_) {
      if (w->claim(this)) return true;
    }
    return false;
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  std::condition_variable notFull_, notEmpty_, taken_, lingerCv_;
  std::deque<T> buf_ GUARDED_BY(mu_);
  std::vector<SelectWaiter*> waiters_ GUARDED_BY(mu_);
  uint64_t pushed_ GUARDED_BY(mu_) = 0, popped_ GUARDED_BY(mu_) = 0;
  size_t blockedReceivers_ GUARDED_BY(mu_) = 0;    // in recv, recvFor or recvBatch, waiting for a first value
  size_t lingeringReceivers_ GUARDED_BY(mu_) = 0;  // in recvBatch, collecting more
  size_t blockedSenders_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qz::runtime
