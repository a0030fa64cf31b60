#pragma once
// The panic-tolerant task runner. Run calls a body again and again while it panics, reporting
// each panic, until one call returns; when panics come faster than RateLimit for longer than
// Timeout it gives up and ends the process with status 2 (a service manager restarts it).
// GoRobust starts a named task running a body that way with the agent's options.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_safety.h"
#include "runtime/ewma.h"
#include "runtime/task.h"

namespace qz::runtime {

struct RunOptions {
  double RateLimit = 0;                          // panics per second tolerated; 0 means 1
  std::chrono::nanoseconds Timeout{0};           // how long the rate may stay above; 0 means 1 second
  std::chrono::nanoseconds RetryDelay{0};        // pause before the next call after a panic
  bool PrintStack = false;                       // report each panic with its stack to Logger
  std::function<void(std::string_view)> Logger;  // default: the log's INFO line writer
};

// Runs `body` until one call returns normally; returns the number of panics seen.
int Run(const std::function<void()>& body, RunOptions options = {});

// The options of the agent's robust tasks: the given rate and time-out, no retry delay, each
// panic reported with its stack as a warning line.
RunOptions AgentRunOptions(double rateLimit, std::chrono::nanoseconds timeout);
// Set once at start-up, before any robust task starts; GoRobust uses them. Until then they are
// the agent's defaults, AgentRunOptions(1, 5s).
void SetRobustOptions(RunOptions options);

// The end of a robust task, for those who want to wait for it. Dropping it leaves the task
// running on its own.
class RobustTask {
 public:
  // Until the body has returned (its captures are gone by then).
  void Wait();
  bool Done() const;

 private:
  friend RobustTask GoRobust(std::string name, std::function<void()> body);
  struct End {
    mutable base::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  std::shared_ptr<End> end_ = std::make_shared<End>();
};

// Starts task `name` running Run(body, the options set above) and returns at once.
RobustTask GoRobust(std::string name, std::function<void()> body);

// Run's rate check, on its own so that any clock can drive it. The panic rate is followed by a
// moving average aged Timeout (in seconds); the runner gives up when the average has stayed above
// RateLimit from the panic that pushed it over until Timeout later.
class RunState {
 public:
  using Clock = std::chrono::steady_clock;
  RunState(double rateLimit, std::chrono::nanoseconds timeout, Clock::time_point start);
  // Records one panic at `now`; true when the runner must give up.
  bool Panicked(Clock::time_point now);

  int count() const { return count_; }
  double rate() const { return average_->Value(); }
  Clock::time_point excessStart() const { return excessStart_; }

 private:
  double rateLimit_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<MovingAverage> average_;
  int count_ = 0;
  Clock::time_point lastPanic_;
  Clock::time_point excessStart_{};
  bool withinLimit_ = true;
  bool tolerated_ = true;
};

}  // namespace qz::runtime
