// The signal queue is process-wide and set up once, so these cases share one set-up and run in
// this executable of their own.
#include "runtime/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "support/output_capture.h"

namespace qz::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, SignalsAndSelfInterruptsReachTheHandlerOneAtATime) {
  EXPECT_FALSE(SelfInterrupt()) << "no queue before the set-up";

  // The handler's task outlives this test: what it uses lives as long as the process.
  static Chan<int> received(16);
  // With holdNext set, the next handler call waits until the gate opens.
  static std::atomic<bool> holdNext{false};
  static std::mutex gateMu;
  static std::condition_variable gateCv;
  static bool gateOpen = false;
  std::thread([] {
    HandleStandardSignals([](int sig) {
      bool hold = holdNext.exchange(false);
      received.send(sig);
      if (!hold) return;
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return gateOpen; });
    });
  }).detach();

  // The queue exists once a self-interrupt goes through.
  bool sent = false;
  for (int i = 0; i < 1000 && !(sent = SelfInterrupt()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ(received.recvFor(10s), SIGINT);

  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(received.recvFor(10s), sig) << SignalName(sig);
  }

  // While the handler is busy the queue holds one more; a third does not fit.
  holdNext = true;
  ASSERT_TRUE(SelfInterrupt());
  EXPECT_EQ(received.recvFor(10s), SIGINT);  // handler now waits at the gate
  EXPECT_TRUE(SelfInterrupt());
  EXPECT_FALSE(SelfInterrupt());
  // A real signal waits in the system meanwhile and arrives after the queued one.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
  }
  gateCv.notify_all();
  EXPECT_EQ(received.recvFor(10s), SIGINT);
  EXPECT_EQ(received.recvFor(10s), SIGTERM);

  try {
    HandleStandardSignals([](int) {});
    ADD_FAILURE() << "a second set-up must panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "HandleStandardSignals called twice");
  }
}

// Whether `sig` is blocked on the calling thread.
bool blockedHere(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SignalsTest, TasksLeaveTheStopSignalsToOtherThreads) {
  ASSERT_FALSE(blockedHere(SIGTERM));
  Chan<std::vector<bool>> seen(2);
  Task("outer", [&] {
    seen.send({blockedHere(SIGHUP), blockedHere(SIGINT), blockedHere(SIGTERM), blockedHere(SIGUSR1)});
    Task("inner", [&] { seen.send({blockedHere(SIGTERM)}); }).join();
  }).join();
  EXPECT_EQ(seen.recv(), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(seen.recv(), std::vector<bool>{true}) << "a task started by a task";
  EXPECT_FALSE(blockedHere(SIGTERM)) << "the creator's mask is left as it was";
}

TEST(SignalsTest, BrokenPipesEndTheWriteNotTheProcess) {
  IgnoreBrokenPipes();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(SignalsTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGUSR1), "signal 10");
}

TEST(SignalsTest, SupervisorMarker) {
  log::SetLevel(log::DEBUG);
  unsetenv("__QZ_SUPERVISOR");
  qz::testing::OutputCapture stderrCapture;
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QZ_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QZ_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  std::string logged = stderrCapture.Take();
  log::SetLevel(log::INFO);
  unsetenv("__QZ_SUPERVISOR");
  EXPECT_NE(logged.find("IsSupervisorChild false"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("IsSupervisorChild true"), std::string::npos) << "only the first call logs";
}

}  // namespace
}  // namespace qz::runtime
