#include "metrics/liveness.h"

namespace qz::metrics {

void LivenessClock::SetCheckPoint(Clock::time_point now) {
  base::MutexLock lock(mu_);
  last_ = now;
}

bool LivenessClock::IsAlive(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  if (!last_) return false;
  // The elapsed time in seconds with fraction: exactly the window counts as dead.
  std::chrono::duration<double> elapsed = now - *last_;
  return double(kLivenessWindow.count()) > elapsed.count();
}

LivenessClock& DatabaseLiveness() {
  static LivenessClock clock;
  return clock;
}

void SetCheckPoint() { DatabaseLiveness().SetCheckPoint(); }

bool IsAlive() { return DatabaseLiveness().IsAlive(); }

}  // namespace qz::metrics
