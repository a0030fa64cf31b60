#include "runtime/robust_runner.h"

#include <unistd.h>

#include <thread>

#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/text.h"

namespace qz::runtime {

RunState::RunState(double rateLimit, std::chrono::nanoseconds timeout, Clock::time_point start)
    : rateLimit_(rateLimit),
      timeout_(timeout),
      average_(NewMovingAverage(std::chrono::duration<double>(timeout).count())),
      lastPanic_(start) {}

bool RunState::Panicked(Clock::time_point now) {
  ++count_;
  double elapsed = std::chrono::duration<double>(now - lastPanic_).count();
  // Two panics in the same instant say nothing about the rate and leave the flags as they are.
  if (elapsed > 0) {
    average_->Add(1 / elapsed);
    if (average_->Value() > rateLimit_) {
      if (withinLimit_) excessStart_ = now;
      tolerated_ = now < excessStart_ + timeout_;
      withinLimit_ = false;
    } else {
      withinLimit_ = true;
    }
  }
  lastPanic_ = now;
  return !withinLimit_ && !tolerated_;
}

namespace {

// Nothing catches the give-up: like an unrecovered panic it goes to standard error and ends the
// process, whatever the other tasks are doing.
[[noreturn]] void GiveUp(const RunState& state) {
  auto wallAgo = RunState::Clock::now() - state.excessStart();
  auto since =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(wallAgo);
  std::string text = fmt::format("panic: giving up after {} errors at {:.2f}/sec since {}\n\n{}", state.count(),
                                 state.rate(), FormatTime(since), StackTrace(1));
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  log::Exit(2);
}

base::Mutex robustOptionsMu;
RunOptions robustOptions GUARDED_BY(robustOptionsMu) = AgentRunOptions(1, std::chrono::seconds(5));

}  // namespace

int Run(const std::function<void()>& body, RunOptions options) {
  if (options.RateLimit == 0) options.RateLimit = 1;
  if (options.Timeout == std::chrono::nanoseconds::zero()) options.Timeout = std::chrono::seconds(1);
  if (!options.Logger) options.Logger = [](std::string_view text) { log::Println(text); };
  RunState state(options.RateLimit, options.Timeout, RunState::Clock::now());
  for (;;) {
    try {
      body();
      return state.count();
    } catch (...) {
      auto e = std::current_exception();
      if (state.Panicked(RunState::Clock::now())) GiveUp(state);
      if (options.PrintStack)
        options.Logger(fmt::format("[robustly] {}\n{}", DescribeException(e), StackOfException(e)));
      if (options.RetryDelay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(options.RetryDelay);
    }
  }
}

RunOptions AgentRunOptions(double rateLimit, std::chrono::nanoseconds timeout) {
  RunOptions o;
  o.RateLimit = rateLimit;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [](std::string_view text) { log::Warnln(text); };
  return o;
}

void SetRobustOptions(RunOptions options) {
  base::MutexLock lock(robustOptionsMu);
  robustOptions = std::move(options);
}

void RobustTask::Wait() {
  base::MutexLock lock(end_->mu);
  lock.Wait(end_->cv, [&]() REQUIRES(end_->mu) { return end_->done; });
}

bool RobustTask::Done() const {
  base::MutexLock lock(end_->mu);
  return end_->done;
}

RobustTask GoRobust(std::string name, std::function<void()> body) {
  RunOptions options;
  {
    base::MutexLock lock(robustOptionsMu);
    options = robustOptions;
  }
  RobustTask handle;
  Task(std::move(name), [body = std::move(body), options = std::move(options), end = handle.end_]() mutable {
    Run(body, options);
    body = nullptr;  // what the body holds goes before a waiter hears of the end
    base::MutexLock lock(end->mu);
    end->done = true;
    end->cv.notify_all();
  }).detach();
  return handle;
}

}  // namespace qz::runtime
