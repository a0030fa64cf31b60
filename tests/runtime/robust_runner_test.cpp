#include "runtime/robust_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/panic.h"

using namespace qz::runtime;
using namespace std::chrono_literals;

TEST(MovingAverage, SimpleAndVariable) {
  SimpleEWMA simple;
  simple.Add(10);
  EXPECT_EQ(simple.Value(), 10);
  simple.Add(20);
  EXPECT_DOUBLE_EQ(simple.Value(), 10.645161290322582);

  VariableEWMA variable(5);  // decay 1/3
  for (int i = 1; i <= 10; ++i) {
    variable.Add(i);
    EXPECT_EQ(variable.Value(), 0) << "after " << i << " samples";
  }
  variable.Add(11);
  EXPECT_DOUBLE_EQ(variable.Value(), 5.5 * 2 / 3 + 11.0 / 3);
  variable.Add(2);
  EXPECT_DOUBLE_EQ(variable.Value(), (5.5 * 2 / 3 + 11.0 / 3) * 2 / 3 + 2.0 / 3);

  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(5).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(30.5).get()), nullptr);
}

// The give-up rule on a made-up clock: panics at the given spacing, in phases.
TEST(RunState, GiveUpRule) {
  struct Phase {
    int panics;
    std::chrono::milliseconds every;
  };
  struct Case {
    const char* name;
    double rateLimit;
    std::chrono::seconds timeout;
    std::vector<Phase> phases;
    int wantGiveUpAt;  // the panic that gives up, 0 for none
  } cases[] = {
      // The agent's options: the first ten panics never exceed the limit; the eleventh (1.1 s)
      // pushes the average over, and the first panic 5 s after that (6.1 s, the 61st) gives up.
      {"agent options, every 100ms", 1, 5s, {{200, 100ms}}, 61},
      {"agent options, every 2s", 1, 5s, {{1000, 2000ms}}, 0},
      {"1 s time-out, every 100ms", 1, 1s, {{200, 100ms}}, 21},
      // A panic that finds the average back under the limit ends the excess; the next burst
      // starts a new one (at its first panic, the 17th at 3.6 s) and gives up 1 s later (the 27th).
      {"burst, pause, burst", 1, 1s, {{15, 100ms}, {1, 2000ms}, {30, 100ms}}, 27},
      {"just under the limit", 4, 5s, {{1000, 250ms}}, 0},
  };
  for (const auto& c : cases) {
    auto t = RunState::Clock::time_point(1000s);
    RunState state(c.rateLimit, c.timeout, t);
    int gaveUpAt = 0;
    for (const auto& p : c.phases)
      for (int i = 0; i < p.panics && !gaveUpAt; ++i) {
        t += p.every;
        if (state.Panicked(t)) gaveUpAt = state.count();
      }
    EXPECT_EQ(gaveUpAt, c.wantGiveUpAt) << c.name;
  }
}

TEST(Run, ReturnsThePanicCountAndReportsEachPanic) {
  std::vector<std::string> reports;
  RunOptions options;
  options.PrintStack = true;
  options.Logger = [&](std::string_view text) { reports.emplace_back(text); };

  EXPECT_EQ(qz::runtime::Run([] {}, options), 0);
  EXPECT_TRUE(reports.empty());

  int calls = 0;
  EXPECT_EQ(qz::runtime::Run(
                [&] {
                  if (++calls == 1) throw Panic("boom");
                  if (calls == 2) throw std::runtime_error("bad state");
                },
                options),
            2);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].starts_with("[robustly] boom\n")) << reports[0];
  EXPECT_TRUE(reports[1].starts_with("[robustly] bad state\n")) << reports[1];
  // A stack follows the first line, one frame a line, reaching down to this test.
  for (const auto& r : reports) {
    std::string stack = r.substr(r.find('\n') + 1);
    EXPECT_NE(stack.find("ReturnsThePanicCountAndReportsEachPanic"), std::string::npos) << r;
  }

  options.PrintStack = false;
  calls = 0;
  EXPECT_EQ(qz::runtime::Run(
                [&] {
                  if (++calls < 3) throw Panic("quiet");
                },
                options),
            2);
  EXPECT_EQ(reports.size(), 2u);
}

// Panics well under the limit (at most 50/s against 100/s) are tolerated however long they last.
TEST(Run, TolerableRateRunsOn) {
  int calls = 0;
  RunOptions options;
  options.RateLimit = 100;
  options.Timeout = 50ms;
  EXPECT_EQ(qz::runtime::Run(
                [&] {
                  std::this_thread::sleep_for(20ms);
                  if (++calls <= 30) throw Panic("again");
                },
                options),
            30);
}

TEST(GoRobust, RunsNamedTaskWithTheAgentOptions) {
  auto agent = AgentRunOptions(2, 5s);
  EXPECT_EQ(agent.RateLimit, 2);
  EXPECT_EQ(agent.Timeout, 5s);
  EXPECT_EQ(agent.RetryDelay, 0s);
  EXPECT_TRUE(agent.PrintStack);
  EXPECT_TRUE(agent.Logger);

  std::vector<std::string> reports;
  agent.Logger = [&](std::string_view text) { reports.emplace_back(text); };
  SetRobustOptions(agent);
  std::string name;
  int calls = 0;
  GoRobust("robust-test", [&] {
    name = TaskName();
    if (++calls == 1) throw Panic("first run fails");
  }).Wait();
  SetRobustOptions({});
  EXPECT_EQ(name, "robust-test");
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("[robustly] first run fails\n"));
}

// GoRobust returns while the body still runs, whether or not its result is kept.
TEST(GoRobust, ReturnsAtOnceAndTheResultMayBeDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  int finished = 0;
  auto body = [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
    cv.notify_all();
  };
  std::atomic<bool> returned{false};
  RobustTask kept;
  std::thread caller([&] {
    GoRobust("robust-dropped", body);  // the result is dropped here
    kept = GoRobust("robust-kept", body);
    returned = true;
  });
  bool bothStarted = false;
  {
    std::unique_lock lock(mu);
    // Bounded: a GoRobust that waited for its body would never let the caller return.
    cv.wait_for(lock, 20s, [&] { return started && returned; });
    bothStarted = returned;
    if (bothStarted) {
      EXPECT_FALSE(kept.Done());
    }
    release = true;
    cv.notify_all();
  }
  caller.join();
  EXPECT_TRUE(bothStarted) << "GoRobust did not return while its body ran";
  kept.Wait();
  EXPECT_TRUE(kept.Done());
  // The dropped body reads this test's locals: the test may end only once it has finished too.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == 2; }));
}

// With the default options (1 panic per second for 1 second), a body panicking every 100 ms is
// restarted past the eleventh panic (which starts the excess) and then ends the process with
// status 2. Giving up at the eleventh would mean the 1-second default time-out was not applied.
TEST(RunDeathTest, GivesUpWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(qz::runtime::Run([] {
                std::this_thread::sleep_for(100ms);
                throw Panic("every 100ms");
              }),
              ::testing::ExitedWithCode(2),
              "^panic: giving up after (1[2-9]|[2-9][0-9]) errors at [0-9]+\\.[0-9][0-9]/sec since "
              "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
}
