#pragma once
// Chan<T>: the queue between tasks. Bounded, many senders and receivers, closed by the producing
// end. Capacity 0 is a hand-over: send returns only once a receiver has taken the value.
// Sending on a closed channel, or closing twice, is a Panic (a sender blocked when the channel is
// closed panics too). Receivers drain what is buffered after close, then get nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/panic.h"

namespace qz::runtime {

// The value of a channel that only signals (by a send or by being closed).
struct Unit {};

// One waiting Select; channels wake it when they change.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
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
    std::unique_lock lock(mu_);
    if (closed_) throw Panic("send on closed channel");
    notFull_.wait(lock, [&] { return closed_ || buf_.size() < slots(); });
    if (closed_) throw Panic("send on closed channel");
    buf_.push_back(std::move(value));
    uint64_t ticket = ++pushed_;
    notifyReceivers();
    if (capacity_ > 0) return;
    taken_.wait(lock, [&] { return closed_ || popped_ >= ticket; });
    if (popped_ < ticket) {  // closed with our value still in the slot: never delivered
      buf_.clear();
      throw Panic("send on closed channel");
    }
  }

  // Sends without blocking; false when the buffer is full (capacity 0: when no receiver waits
  // in recv or in a Select). Panics when closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) throw Panic("send on closed channel");
    bool room = capacity_ > 0 ? buf_.size() < capacity_
                              : buf_.empty() && (blockedReceivers_ > 0 || !waiters_.empty());
    if (!room) return false;
    buf_.push_back(std::move(value));
    ++pushed_;
    notifyReceivers();
    return true;
  }

  // Blocks for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    ++blockedReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !buf_.empty(); });
    --blockedReceivers_;
    return popLocked();
  }

  // As recv, but gives up after `timeout` (nothing; see drained() to tell a time-out from the end).
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++blockedReceivers_;
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !buf_.empty(); });
    --blockedReceivers_;
    return popLocked();
  }

  // A value if one is ready now.
  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    if (closed_) throw Panic("close of closed channel");
    closed_ = true;
    notFull_.notify_all();
    taken_.notify_all();
    notifyReceivers();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive: every later recv returns nothing at once.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && buf_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

  // Select's side: ready to receive (a value or the end), and the waiters to wake on changes.
  bool readyToRecv() const {
    std::lock_guard lock(mu_);
    return closed_ || !buf_.empty();
  }
  // Takes a value if one is ready (true, `out` set), or reports the end (true, `out` empty) in
  // one step, so that no value sent before close can be mistaken for the end.
  bool tryRecvOrEnd(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    out = popLocked();
    return out.has_value() || closed_;
  }
  void attach(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void detach(SelectWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  size_t slots() const { return capacity_ > 0 ? capacity_ : 1; }

  std::optional<T> popLocked() {
    if (buf_.empty()) return std::nullopt;
    T v = std::move(buf_.front());
    buf_.pop_front();
    ++popped_;
    notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  void notifyReceivers() {
    notEmpty_.notify_one();
    if (closed_) notEmpty_.notify_all();
    for (auto* w : waiters_) w->wake();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_, taken_;
  std::deque<T> buf_;
  std::vector<SelectWaiter*> waiters_;
  uint64_t pushed_ = 0, popped_ = 0;
  size_t blockedReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace qz::runtime
