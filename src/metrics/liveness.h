#pragma once
// The database-liveness clock: the family-metrics sampler sets a checkpoint whenever it sends a
// sample, and the host-wide byte counters are reported only while the last checkpoint is recent.
// A database that produces no query metrics thus produces no host byte metrics either.
#include <chrono>
#include <optional>

#include "base/thread_safety.h"

namespace qz::metrics {

// How long a checkpoint keeps the database alive.
inline constexpr std::chrono::seconds kLivenessWindow{15};

class LivenessClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `now` as the last checkpoint.
  void SetCheckPoint(Clock::time_point now = Clock::now());
  // True when less than the liveness window has passed since the last checkpoint; false before
  // the first one.
  bool IsAlive(Clock::time_point now = Clock::now()) const;

 private:
  mutable base::Mutex mu_;
  std::optional<Clock::time_point> last_ GUARDED_BY(mu_);
};

// The process-wide clock behind SetCheckPoint and IsAlive.
LivenessClock& DatabaseLiveness();

// Records the current time as the last time the family-metrics sampler sent a sample.
void SetCheckPoint();
// Whether that happened less than 15 seconds ago.
bool IsAlive();

}  // namespace qz::metrics
