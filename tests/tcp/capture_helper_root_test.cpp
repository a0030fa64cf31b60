// The capture helper with a real capture: tcpdump on "any" behind the helper's command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "capture_sources_util.h"
#include "support/files.h"
#include "support/loopback_http_server.h"
#include "support/output_capture.h"
#include "tcp/capture_helper.h"

namespace qz::tcp::testing {
namespace {

using namespace std::chrono_literals;

class LiveHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper runs tcpdump";
    receivedSignals();
    argsFile_ = tmp_ / "args";
    setenv("QZ_HELPER_ARGS", argsFile_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QZ_HELPER_ARGS"); }
  std::shared_ptr<SnifferSet> sniffers_ = std::make_shared<SnifferSet>();

  // Starts a helper following `server`, and waits until the sniffer has seen one whole
  // connection (its SYN and its FIN).
  std::pair<std::shared_ptr<TcpConnectionSniffer>, pid_t> startFollowing(const qz::testing::LoopbackHttpServer& server,
                                                                         std::shared_ptr<RecordingHandler::Log> log) {
    auto s = NewTcpDumpHelper(fakeHelperWithSettings(argsFile_ + ".sh"), fmt::format("127.0.0.1:{}", server.port()),
                              {.bufferLength = 8388608, .snapLength = 65552}, recordingFactory(log), sniffers_);
    EXPECT_FALSE(s.err) << s.err.text();
    std::ifstream in(argsFile_);
    pid_t pid = 0;
    in >> pid;
    return {s.sniffer, pid};
  }
  // Sends requests until a whole connection has been seen (tcpdump has no readiness signal).
  static bool seeOneConnection(const qz::testing::LoopbackHttpServer& server, RunningSniffer& run) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(server.get().rfind("HTTP/1.1 200 OK", 0), 0u);
      bool syn = false;
      while (auto e = run.nextEvent(500ms)) {
        syn |= *e == ConnOpenSyn;
        if (syn && *e == ConnCloseFin) return true;
      }
    }
    return false;
  }
  const qz::testing::TempDir tmp_;
  std::string argsFile_;
};

TEST_F(LiveHelperTest, KillingTheHelperInterruptsTheAgent) {
  qz::testing::LoopbackHttpServer server(9200);
  auto log = std::make_shared<RecordingHandler::Log>();
  qz::testing::OutputCapture stderrCapture;
  auto [sniffer, pid] = startFollowing(server, log);
  ASSERT_TRUE(sniffer);
  ASSERT_GT(pid, 0);
  RunningSniffer run(sniffer);
  bool seen = seeOneConnection(server, run);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto signal = receivedSignals().recvFor(20s);
  run.join();
  // The reaper logs from a task of its own.
  EXPECT_TRUE(stderrCapture.WaitFor("qz-dump finished with exit code: signal: killed"));
  std::string logged = stderrCapture.Text();

  EXPECT_TRUE(seen) << logged;
  EXPECT_EQ(signal, SIGINT);
  EXPECT_NE(logged.find("qz-dump finished with exit code: signal: killed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("listening on any"), std::string::npos) << "the helper's standard error is logged";
  std::lock_guard lock(log->mu);
  EXPECT_TRUE(std::any_of(log->data.begin(), log->data.end(),
                          [](const std::string& d) { return d.rfind("GET / HTTP/1.1", 0) == 0; }));
}

TEST_F(LiveHelperTest, TheSnifferEndingKillsTheHelper) {
  qz::testing::LoopbackHttpServer server(9200);
  auto log = std::make_shared<RecordingHandler::Log>();
  qz::testing::OutputCapture stderrCapture;
  auto [sniffer, pid] = startFollowing(server, log);
  ASSERT_TRUE(sniffer);
  RunningSniffer run(sniffer);
  bool seen = seeOneConnection(server, run);
  sniffers_->StopAll();
  // The loop notices the break with the next packet it reads.
  for (int i = 0; i < 100 && !run.done(); ++i) {
    server.get();
    std::this_thread::sleep_for(100ms);
  }
  auto signal = receivedSignals().recvFor(20s);
  run.join();
  EXPECT_TRUE(stderrCapture.WaitFor("qz-dump finished with exit code: signal: killed"));
  std::string logged = stderrCapture.Text();

  EXPECT_TRUE(seen) << logged;
  EXPECT_EQ(signal, SIGINT);
  auto watcher = logged.find("sniffer exited, killing helper");
  auto reaper = logged.find("qz-dump finished with exit code: signal: killed");
  ASSERT_NE(watcher, std::string::npos) << logged;
  ASSERT_NE(reaper, std::string::npos) << logged;
  EXPECT_LT(watcher, reaper);
  EXPECT_NE(kill(pid, 0), 0) << "the helper is gone";
}

}  // namespace
}  // namespace qz::tcp::testing
