// The capture-file sniffer, the capture helper fed from a recorded capture, and the helper file's
// permission check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "capture_sources_util.h"
#include "log/log.h"
#include "runtime/task.h"
#include "support/files.h"
#include "support/output_capture.h"
#include "tcp/capture_file.h"
#include "tcp/capture_helper.h"

namespace qz::tcp::testing {
namespace {

using namespace std::chrono_literals;

int opens(const std::vector<ConnectionState>& events) {
  return int(std::count_if(events.begin(), events.end(),
                           [](ConnectionState e) { return e == ConnOpenSyn || e == ConnOpenNoSyn; }));
}

// The events of a capture file replayed with `bindings`.
std::vector<ConnectionState> replayFile(const std::string& file, const std::string& bindings) {
  auto log = std::make_shared<RecordingHandler::Log>();
  auto s = NewTcpDumpSniffer(kFixtures + file, bindings, {}, recordingFactory(log));
  EXPECT_FALSE(s.err) << s.err.text();
  if (!s.sniffer) return {};
  RunningSniffer run(s.sniffer);
  run.join();
  return run.drain();
}

TEST(CaptureFileTest, WildcardBindingsFollowTheLoopbackEndpoints) {
  qz::testing::OutputCapture stderrCapture;
  auto es = replayFile("es_session.pcap", "0.0.0.0:9200");
  std::string logged = stderrCapture.Take();
  EXPECT_GT(opens(es), 0);
  EXPECT_GT(std::count(es.begin(), es.end(), ConnCloseFin), 0);
  EXPECT_NE(logged.find("[QZtestDEV] Applying filter ["), std::string::npos) << logged;
  EXPECT_NE(logged.find("]: ip proto \\tcp and ((dst host 127.0.0.1 and dst port 9200) or "
                        "(src host 127.0.0.1 and src port 9200))"),
            std::string::npos)
      << logged;

  EXPECT_EQ(replayFile("es_session.pcap", "127.0.0.1:9200"), es);
  EXPECT_TRUE(replayFile("es_session.pcap", "127.0.0.1:9201").empty());
  // A capture of another address is followed only with that address as binding.
  EXPECT_TRUE(replayFile("tcp_edges.pcap", "0.0.0.0:9200").empty());
  EXPECT_GT(opens(replayFile("tcp_edges.pcap", "10.0.0.5:9200")), 0);
}

TEST(CaptureFileTest, Errors) {
  auto missing = NewTcpDumpSniffer("/nonexistent.pcap", "0.0.0.0:9200", {}, nullptr);
  EXPECT_FALSE(missing.sniffer);
  EXPECT_EQ(missing.err.text().rfind("OpenOffline(/nonexistent.pcap,nil) failed: ", 0), 0u) << missing.err.text();
  auto v6 = NewTcpDumpSniffer(kFixtures + "es_session.pcap", "[2001:db8::5]:9200", {}, nullptr);
  EXPECT_FALSE(v6.sniffer);
  EXPECT_EQ(v6.err.text(), "composeBPF error: QZtestDEV()");
}

// The agent's default buffer and snapshot lengths.
const capture::CaptureSettings kHelperSettings{.bufferLength = 8388608, .snapLength = 65552};

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receivedSignals();  // the queue exists before any helper ends
    argsFile_ = (dir_ / "args").string();
    setenv("QZ_HELPER_ARGS", argsFile_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"QZ_HELPER_ARGS", "QZ_HELPER_SIGNALS", "QZ_HELPER_PCAP", "QZ_HELPER_EXIT"}) unsetenv(v);
  }
  // The fake helper with the settings made so far.
  std::string helper() { return fakeHelperWithSettings((dir_ / "qz-dump").string()); }
  std::vector<std::string> helperArgs() {
    std::vector<std::string> lines;
    std::ifstream in(argsFile_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  const qz::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  std::string argsFile_;
};

TEST_F(HelperTest, RecordedStreamIsFollowedAndItsEndInterruptsTheAgent) {
  setenv("QZ_HELPER_PCAP", (kFixtures + "es_session.pcap").c_str(), 1);
  auto log = std::make_shared<RecordingHandler::Log>();
  qz::testing::OutputCapture stderrCapture;
  // 1048575 bytes are less than a whole MiB; VLAN alternatives never apply to the helper.
  const std::string signalsFile = (dir_ / "signals").string();
  setenv("QZ_HELPER_SIGNALS", signalsFile.c_str(), 1);
  // Started from a task, as the agent does: tasks block the stop signals, the helper must not.
  SnifferResult s;
  runtime::Task("start helper", [&] {
    s = NewTcpDumpHelper(helper(), "127.0.0.1:9200", {.bufferLength = 1048575, .snapLength = 65552, .vlanLevel = 1},
                         recordingFactory(log));
  }).join();
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.sniffer->device(), "helper");
  RunningSniffer run(s.sniffer);
  run.join();  // the stream ends once the helper has ended and the pipe is closed
  auto signal = receivedSignals().recvFor(20s);
  // The helper's watcher and reaper log from their own tasks.
  EXPECT_TRUE(stderrCapture.WaitFor("sniffer exited, killing helper"));
  EXPECT_TRUE(stderrCapture.WaitFor("qz-dump finished with exit code"));
  log::UseStderr();
  std::string logged = stderrCapture.Text();

  EXPECT_EQ(signal, SIGINT) << "the helper's end interrupts the agent";
  std::ifstream masks(signalsFile);
  std::string blocked, ignored;
  masks >> blocked >> ignored;
  ASSERT_FALSE(ignored.empty()) << "the helper did not record its signal masks";
  auto has = [](const std::string& mask, int sig) { return (std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1; };
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_FALSE(has(blocked, sig)) << "blocked in the helper: " << sig;
    EXPECT_FALSE(has(ignored, sig)) << "ignored in the helper: " << sig;
  }
  auto args = helperArgs();
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-i", "any", "-B", "0", "-s", "65552", "-q", "-p", "-n", "-w", "-", "-f",
                                      "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 9200) or "
                                      "(src host 127.0.0.1 and src port 9200))"}));
  EXPECT_NE(logged.find("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"), std::string::npos) << logged;
  EXPECT_NE(logged.find("qz-dump finished with exit code: <nil>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("sniffer exited, killing helper"), std::string::npos) << logged;

  // The helper's stream is followed like the file itself.
  auto events = run.drain();
  EXPECT_GT(opens(events), 0);
  EXPECT_EQ(events, replayFile("es_session.pcap", "0.0.0.0:9200"));
  auto data = log->data;
  EXPECT_TRUE(std::any_of(data.begin(), data.end(), [](const std::string& d) {
    return d.rfind("GET ", 0) == 0 || d.rfind("POST ", 0) == 0 || d.rfind("PUT ", 0) == 0;
  }));
}

// The agent's environment holds its token and cloud credentials; the helper gets none of it.
TEST_F(HelperTest, TheHelperStartsWithACleanEnvironment) {
  setenv("QZ_API_TOKEN", "tok-never-passed-on", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "aws-never-passed-on", 1);
  qz::testing::OutputCapture stderrCapture;
  const std::string envFile = (dir_ / "env").string(), helper = (dir_ / "env-helper").string();
  std::ofstream(helper) << "#!/bin/sh\nenv > '" << envFile << "'\ncat '" << kFixtures << "es_session.pcap'\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  SnifferResult s;
  runtime::Task("start helper", [&] {
    s = NewTcpDumpHelper(helper, "127.0.0.1:9200", kHelperSettings,
                         recordingFactory(std::make_shared<RecordingHandler::Log>()));
  }).join();
  unsetenv("QZ_API_TOKEN");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_FALSE(s.err) << s.err.text();
  RunningSniffer run(s.sniffer);
  run.join();
  EXPECT_EQ(receivedSignals().recvFor(20s), SIGINT);
  // The helper's watcher and reaper log from their own tasks: the test ends only after they have,
  // and takes the log's lock once more so that their lines are ordered before the process's exit.
  EXPECT_TRUE(stderrCapture.WaitFor("sniffer exited, killing helper"));
  EXPECT_TRUE(stderrCapture.WaitFor("qz-dump finished with exit code"));
  log::UseStderr();
  std::ifstream in(envFile);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env;
  EXPECT_EQ(env.find("never-passed-on"), std::string::npos) << env;
  EXPECT_EQ(env.find("QZ_"), std::string::npos) << env;
}

TEST_F(HelperTest, ConstructionFailures) {
  auto exec = NewTcpDumpHelper("/nonexistent/qz-dump", "0.0.0.0:9200", kHelperSettings, nullptr);
  EXPECT_EQ(exec.err.text(), "Pcap Helper exec \"/nonexistent/qz-dump\" failed: No such file or directory");

  auto compose = NewTcpDumpHelper(helper(), "[2001:db8::5]:9200", kHelperSettings, nullptr);
  EXPECT_EQ(compose.err.text(), "composeBPF error: any()");

  // A helper whose output is no capture stream, and which fails.
  setenv("QZ_HELPER_PCAP", (kFixtures + "framing_ethernet.expect").c_str(), 1);
  setenv("QZ_HELPER_EXIT", "3", 1);
  qz::testing::OutputCapture stderrCapture;
  const std::string garbageHelper = helper();
  auto garbage = NewTcpDumpHelper(garbageHelper, "0.0.0.0:9200", kHelperSettings, nullptr);
  auto signal = receivedSignals().recvFor(20s);
  std::string logged = stderrCapture.Take();
  EXPECT_FALSE(garbage.sniffer);
  EXPECT_EQ(garbage.err.text().rfind("OpenOffline<\"" + garbageHelper + "\"> failed: ", 0), 0u) << garbage.err.text();
  EXPECT_EQ(signal, SIGINT);
  EXPECT_NE(logged.find("qz-dump finished with exit code: exit status 3"), std::string::npos) << logged;
  EXPECT_EQ(helperArgs().at(4), "8");
}

TEST(CheckExePermissionsTest, ModesOfRealFiles) {
  const qz::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  struct Case {
    mode_t mode;
    bool exact;
    std::string err;  // empty: accepted; else the text after the file's quoted path
  };
  const Case cases[] = {
      {0755, false, " are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0750, false, ""},
      {0754, false, ""},
      {0500, false, ""},
      {0775, false, " are \"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0757, false, " are \"rwxr-xrwx\" and that's more permissive than \"rwxr-xr--\""},
      {0500, true, ""},
      {0700, true, " are \"rwx------\" and expected \"r-x------\""},
      {0400, true, " are \"r--------\" and expected \"r-x------\""},
  };
  for (const auto& c : cases) {
    auto path = (dir / fmt::format("helper_{:o}", c.mode)).string();
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto err = CheckExePermissions(path, c.exact);
    std::string want = c.err.empty() ? "" : "File permissions for \"" + path + "\"" + c.err;
    EXPECT_EQ(err.text(), want) << fmt::format("{:o} exact={}", c.mode, c.exact);
  }
  // Links are followed.
  auto link = (dir / "link").string();
  ASSERT_EQ(symlink((dir / "helper_750").c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckExePermissions(link, false));
  auto missing = (dir / "missing").string();
  EXPECT_EQ(CheckExePermissions(missing, false).text(),
            "Could not stat() file \"" + missing + "\": stat " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace qz::tcp::testing
