// The agent capturing live on the loopback device (needs root): real client traffic from the
// Elasticsearch client against a small server, then a terminate signal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "live_agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentProcess;
using qz::testing::Child;
using qz::testing::LiveAgentTest;
using qz::testing::ReadFile;
using qz::testing::WaitUntil;

TEST_F(LiveAgentTest, ATerminateSignalReachesTheApiAndEndsTheAgentWithStatusZero) {
  auto agent = StartCapturing();
  RunClientSession();
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("creating qz-es-query sniffer agent for device 1 of 1: lo("), std::string::npos) << log;

  // The connections of the session, and the capture statistics of lo, reach the aggregator.
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::HasSessionTotals(*aggregator); }, 10s))
      << ReadFile(Path("telemetry.jsonl"));
  // (The number of segments varies from run to run; the recorded session had 96.)
  EXPECT_TRUE(WaitUntil([&] { return aggregator->Value("agents.all.libpcap.lo.packets_captured.tput") >= 20; }, 10s))
      << ReadFile(Path("telemetry.jsonl"));
  EXPECT_GE(aggregator->Value("agents.all.libpcap.lo.packets_received.tput"),
            aggregator->Value("agents.all.libpcap.lo.packets_captured.tput"));
  EXPECT_EQ(aggregator->Value("agents.all.libpcap.lo.packets_dropped.tput"), 0);
  EXPECT_EQ(aggregator->Value("agents.all.libpcap.lo.connections_tracked.count"), 0);

  // The features are published after their first delay of 15 seconds.
  auto published = api->WaitFor(1, "/v2/hosts/42/agents/qz-es-query/features", 30s);
  ASSERT_FALSE(published.empty());
  EXPECT_NE(published[0]["body"].get<std::string>().find("Query Metrics"), std::string::npos) << published[0].dump();
  EXPECT_NE(published[0]["body"].get<std::string>().find("Query Samples"), std::string::npos) << published[0].dump();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
  log = ReadFile(LogFile());
  EXPECT_NE(log.find("qz-es-query version 1.9.124 exiting on terminated [event:sent] \n"), std::string::npos) << log;

  bool shutdown = false;
  for (const auto& r : RequestsTo("POST", "/v2/events")) {
    auto event = r["json"];
    if (event["type"] != "Agent Shutdown") continue;
    shutdown = true;
    EXPECT_EQ(event["message"], "qz-es-query 1.9.124 stopped: signal received (terminated)");
  }
  EXPECT_TRUE(shutdown);
  ExpectNoTokenAnywhere();
}

TEST_F(LiveAgentTest, ATerminateSignalWhilePacketsFlowEndsTheAgentWithStatusZero) {
  auto agent = StartCapturing({"-capture-mode=async"});
  // A client that keeps sending searches until it is stopped.
  qz::testing::WriteFile(
      Path("busy.py"),
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "while True:\n"
      "    s.sendall(b'GET /logs/_search?size=40 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "    got = b''\n"
      "    while b'\\r\\n\\r\\n' not in got:\n"
      "        got += s.recv(65536)\n"
      "    head, _, body = got.partition(b'\\r\\n\\r\\n')\n"
      "    n = int([l.split(b':')[1] for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length')][0])\n"
      "    while len(body) < n:\n"
      "        body += s.recv(65536)\n"
      "    print('answer', flush=True)\n");
  Child busy({"/usr/bin/python3", Path("busy.py"), std::to_string(port)}, false, Path("busy.log"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("busy.log")).size() > 200 * 7; }, 30s))
      << ReadFile(Path("busy.log"));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
  EXPECT_NE(ReadFile(LogFile()).find("exiting on terminated [event:sent]"), std::string::npos) << ReadFile(LogFile());
  EXPECT_TRUE(busy.Running());  // the traffic went on to the end
}

TEST_F(LiveAgentTest, AnAggregatorGoneMidRunIsWrittenToAgainWhenItIsBack) {
  auto agent = StartCapturing();
  ASSERT_TRUE(WaitUntil([&] { return aggregator->Value("agents.qz_es_query.connections.open.syn.tput") == 0; }, 10s));
  aggregator.reset();  // gone: the frames of these seconds are lost, the agent goes on
  RunClientSession();
  aggregator = std::make_unique<qz::testing::Aggregator>(Path("aggregator.sock"), Path("telemetry2.jsonl"));
  // Totals are totals: the first samples after the return carry the whole session.
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::HasSessionTotals(*aggregator); }, 10s))
      << ReadFile(Path("telemetry2.jsonl")) << ReadFile(LogFile());
  EXPECT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0);
}

TEST_F(LiveAgentTest, ALogFileMovedAwayIsWrittenAfreshAtItsPath) {
  auto agent = StartCapturing();
  std::string moved = Path("moved.log");
  ASSERT_EQ(::rename(LogFile().c_str(), moved.c_str()), 0);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0);
  EXPECT_NE(ReadFile(moved).find("Applying filter"), std::string::npos);
  EXPECT_NE(ReadFile(LogFile()).find("qz-es-query version 1.9.124 exiting on terminated"), std::string::npos)
      << ReadFile(LogFile()) << agent->Output();
}

// The agent as an unprivileged user reading through a capture helper, which dies mid-run.
TEST_F(LiveAgentTest, WhenTheCaptureHelperDiesTheAgentStopsWithStatusZero) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  ASSERT_NO_FATAL_FAILURE(LeaveTheRunToTheUnprivilegedUser());
  std::string pidFile = Path("lock/helper.pid");
  // Hands the recorded session over as its stream, then stays (as a capture would) until killed.
  // The helper starts with a clean environment: what it needs is written into it.
  std::string helper = Path("qz-dump");
  qz::testing::WriteFile(
      helper, "#!/bin/sh\necho $$ > '" + pidFile + "'\ncat '" + qz::testing::kCapture + "'\nexec sleep 600\n");
  ASSERT_EQ(::chown(helper.c_str(), qz::testing::kUnprivilegedUser, qz::testing::kUnprivilegedUser), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 0500), 0);

  auto agent = Start(qz::testing::AsUnprivilegedUser(Args({Binding(), "-pcap-helper=" + helper})), Env());
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pidFile).empty(); }, 20s)) << ReadFile(LogFile());
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("creating qz-es-query sniffer agent with pcap helper: " + helper), std::string::npos) << log;

  pid_t helperPid = std::stoi(ReadFile(pidFile));
  ASSERT_EQ(::kill(helperPid, SIGKILL), 0);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
  log = ReadFile(LogFile());
  EXPECT_NE(log.find("qz-dump finished with exit code:"), std::string::npos) << log;
  EXPECT_NE(log.find("qz-es-query version 1.9.124 exiting on interrupt [event:sent]"), std::string::npos) << log;
}

}  // namespace
