#include "runtime/select.h"

#include <atomic>
#include <utility>

#include "base/thread_safety.h"

namespace qz::runtime {

int Select::pollOnce() {
  // Start at a rotating case so that a busy channel cannot starve the others.
  static std::atomic<unsigned> rotor{0};
  size_t n = cases_.size();
  size_t start = n ? rotor.fetch_add(1, std::memory_order_relaxed) % n : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases_[i]->take()) return static_cast<int>(i);
  }
  return -1;
}

int Select::takeClaimed(const void* channel) {
  for (size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i]->channel() == channel && cases_[i]->take()) return static_cast<int>(i);
  }
  return -1;  // another receiver was quicker: the value was received all the same
}

int Select::wait() {
  int fired = pollOnce();
  if (fired < 0 && onDefault_) {
    onDefault_();
    return -1;
  }
  if (fired < 0) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (after_) deadline = std::chrono::steady_clock::now() + *after_;
    SelectWaiter waiter;
    struct Attachment {  // detaches even when waiting throws
      std::vector<std::unique_ptr<CaseBase>>& cases;
      SelectWaiter* w;
      Attachment(std::vector<std::unique_ptr<CaseBase>>& c, SelectWaiter* waiter) : cases(c), w(waiter) {
        for (auto& x : cases) x->attach(w);
      }
      ~Attachment() {
        for (auto& x : cases) x->detach(w);
      }
    } attached(cases_, &waiter);
    for (;;) {
      // Checked after attaching, so a change between the check and the wait still wakes us.
      fired = pollOnce();
      if (fired >= 0) break;
      base::MutexLock lock(waiter.mu);
      bool timedOut = false;
      if (!waiter.woken) {
        waiter.sleeping = true;
        if (deadline) {
          timedOut = !lock.WaitUntil(waiter.cv, *deadline, [&]() REQUIRES(waiter.mu) { return waiter.woken; });
        } else {
          lock.Wait(waiter.cv, [&]() REQUIRES(waiter.mu) { return waiter.woken; });
        }
        waiter.sleeping = false;
      }
      waiter.woken = false;
      const void* claimed = std::exchange(waiter.claimedBy, nullptr);
      lock.Unlock();
      if (claimed != nullptr) {
        fired = takeClaimed(claimed);
        if (fired >= 0) break;
      }
      if (timedOut) break;
    }
  }
  if (fired >= 0) cases_[fired]->fire();
  else if (onTimeout_) onTimeout_();
  return fired;
}

}  // namespace qz::runtime
