// Faults met while the agent runs, with the real binary capturing live (needs root): the API gone,
// hanging or answering garbage; the metrics agent absent, arriving and restarting; the container
// process of a container binding killed. In each the agent goes on working and loses nothing it
// keeps, or ends as it should.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live_agent_fixture.h"
#include "stalled_aggregator.h"
#include "support/metrics_agent_peer.h"
#include "support/netns_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentTest;
using qz::testing::FakeApi;
using qz::testing::LiveAgentTest;
using qz::testing::MetricsAgentPeer;
using qz::testing::ReadFile;
using qz::testing::WaitUntil;

// Test-only timings the agent reads from its environment: a check-in every 2 s instead of once a
// minute, and API requests given up after 2 s instead of 60.
const std::vector<std::string> kShortTimings = {"__QZ_TEST_CHECKIN_PERIOD=2", "__QZ_TEST_API_TIMEOUT=2"};
const std::string kCheckins = "/v2/hosts/42/agents/qz-es-query/checkin";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The status of a task in the last check-in the API received ("" when none carries it).
std::string CheckedInStatus(FakeApi& api, const std::string& task) {
  auto checkins = api.Requests(kCheckins);
  if (checkins.empty() || !checkins.back()["json"].is_object()) return "";
  for (const auto& t : checkins.back()["json"]["tasks"])
    if (t["name"] == task) return t["status"];
  return "";
}

// --- The API failing while the agent runs -------------------------------------------------------

struct ApiFault {
  const char* name;
  std::function<void(FakeApi&)> begin, end;
  std::string cause;  // how the failed check-in's warning ends ({port}: the API's port)
};

void PrintTo(const ApiFault& fault, std::ostream* os) { *os << fault.name; }

class ApiFaultTest : public LiveAgentTest, public ::testing::WithParamInterface<ApiFault> {};

TEST_P(ApiFaultTest, TheAgentCapturesAndReportsOnAndChecksInAgainOnceTheApiIsBack) {
  const ApiFault& fault = GetParam();
  auto agent = StartCapturing({}, kShortTimings);
  // Running: the start-up check-in, the first tick's and the periodic ones.
  ASSERT_GE(api->WaitFor(3, kCheckins).size(), 3u) << ReadFile(LogFile());

  fault.begin(*api);
  std::string cause = fault.cause;
  if (size_t at = cause.find("{port}"); at != std::string::npos) cause.replace(at, 6, std::to_string(api->port()));
  const std::string warning = "] checkin failed: Post \"" + api->url() + kCheckins + "\": " + cause + "\n";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(LogFile()).find("[WARN] pid[" + std::to_string(agent->pid()) + warning) != std::string::npos;
      },
      20s))
      << ReadFile(LogFile());
  // The capture and its telemetry go on while the API fails: the whole session is counted and
  // reaches the aggregator.
  RunClientSession();
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::HasSessionTotals(*aggregator); }, 10s))
      << ReadFile(Path("telemetry.jsonl"));
  // It keeps trying, and says so each time.
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFile(LogFile()), warning) >= 2; }, 20s)) << ReadFile(LogFile());

  size_t before = api->Requests(kCheckins).size();
  fault.end(*api);
  EXPECT_GT(api->WaitFor(before + 1, kCheckins).size(), before) << ReadFile(LogFile());
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string log = ReadFile(LogFile());
        return log.find("checkin OK", log.rfind("checkin failed")) != std::string::npos;
      },
      10s))
      << ReadFile(LogFile());

  ASSERT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
  EXPECT_NE(ReadFile(LogFile()).find("exiting on terminated [event:sent]"), std::string::npos) << ReadFile(LogFile());
  ExpectNoTokenAnywhere();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ApiFaultTest,
    ::testing::Values(ApiFault{"Down", [](FakeApi& api) { api.Down(); }, [](FakeApi& api) { api.Up(); },
                               "dial tcp 127.0.0.1:{port}: connect: connection refused"},
                      ApiFault{"Hanging",
                               [](FakeApi& api) {
                                 api.Route("/", {{"hang", true}});
                               },
                               [](FakeApi& api) {
                                 api.Route("/", nullptr);
                                 api.Release();
                               },
                               "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
                      ApiFault{"Garbage",
                               [](FakeApi& api) {
                                 api.Route("/", {{"garbage", true}});
                               },
                               [](FakeApi& api) { api.Route("/", nullptr); }, "Received HTTP/0.9 when not allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The aggregator stalled -----------------------------------------------------------------------

// An aggregator that accepts and never reads: the agent warns, its check-in says the sender cannot
// send, and the capture and the connection tracking go on: a session during the stall is counted,
// and its totals arrive once a working aggregator stands in the stalled one's place.
TEST_F(LiveAgentTest, AStalledAggregatorNeverStopsTheCapture) {
  const std::string socket = Path("aggregator.sock");
  aggregator.reset();
  auto stalled = std::make_unique<qz::testing::StalledAggregator>(socket, qz::testing::StalledAggregator::kNeverReads);
  auto agent = StartCapturing({}, kShortTimings);
  const std::string warning = "cannot send telemetry to the aggregator at " + socket + ": write unix " + socket +
                              ": i/o timeout; dropping it until the aggregator takes it";
  // The socket's buffer fills in a minute or two at the agent's idle rate.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogFile()).find(warning) != std::string::npos; }, 300s))
      << ReadFile(LogFile());
  EXPECT_NE(ReadFile(LogFile()).find("[WARN] pid[" + std::to_string(agent->pid()) + "] " + warning), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return CheckedInStatus(*api, "aggregator.SendToAggregator") == "Error"; }, 20s))
      << api->Requests(kCheckins).back().dump();

  RunClientSession();
  ASSERT_TRUE(agent->Running());
  stalled.reset();
  aggregator = std::make_unique<qz::testing::Aggregator>(socket, Path("telemetry2.jsonl"));
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::HasSessionTotals(*aggregator); }, 20s))
      << ReadFile(Path("telemetry2.jsonl")) << ReadFile(LogFile());
  // Back: said once, with what was lost, and the check-ins say so.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(LogFile()).find("the aggregator at " + socket + " takes telemetry again; ") !=
               std::string::npos;
      },
      30s))
      << ReadFile(LogFile());
  EXPECT_TRUE(WaitUntil([&] { return CheckedInStatus(*api, "aggregator.SendToAggregator") == "OK"; }, 20s))
      << api->Requests(kCheckins).back().dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
}

// --- The metrics agent absent, arriving, and restarted -------------------------------------------

TEST_F(LiveAgentTest, TheMetricsAgentIsDialledUntilItComesAndAgainAfterItIsKilledAndRestarted) {
  const std::string socket = Path("run/do-zo-vodador_42/ipc");
  auto agent = StartCapturing({}, kShortTimings);
  // Absent: the link keeps dialling and reports its failure in the check-ins.
  EXPECT_TRUE(WaitUntil([&] { return CheckedInStatus(*api, "connectToMetrics") == "Error"; }, 20s))
      << api->Requests(kCheckins).back().dump();

  for (int instance : {1, 2}) {
    SCOPED_TRACE(instance);
    auto peer = std::make_unique<MetricsAgentPeer>(QZ_METRICS_AGENT, socket);
    ASSERT_FALSE(peer->WaitFor({{"event", "accepted"}}).is_null()) << ReadFile(LogFile());
    // A server variable the peer sends is read on the fresh stream of this connection.
    peer->Command("send 1 es_version 8.11.0");
    ASSERT_FALSE(peer->WaitFor({{"event", "sent"}}).is_null());
    EXPECT_TRUE(WaitUntil(
        [&] {
          return CheckedInStatus(*api, "collectServerVars") == "OK" &&
                 CheckedInStatus(*api, "connectToMetrics") == "OK";
        },
        20s))
        << api->Requests(kCheckins).back().dump();
    // The agent's side of the stream is always readable: nothing undecodable reached the peer (no
    // query samples flow here: the Elasticsearch handler produces no query events).
    for (const auto& e : peer->Events()) EXPECT_NE(e["event"], "closed") << e.dump();
    if (instance == 2) break;

    // Killed: the agent notices the broken stream and goes back to dialling.
    size_t broken = Count(ReadFile(LogFile()), "error reading server vars:");
    peer->Kill();
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadFile(LogFile()), "error reading server vars:") > broken; }, 10s))
        << ReadFile(LogFile());
    EXPECT_TRUE(WaitUntil([&] { return CheckedInStatus(*api, "connectToMetrics") == "Error"; }, 20s));
  }

  // Telemetry went on throughout.
  RunClientSession();
  EXPECT_TRUE(WaitUntil([&] { return qz::testing::HasSessionTotals(*aggregator); }, 10s))
      << ReadFile(Path("telemetry.jsonl"));
  ASSERT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << ReadFile(LogFile());
}

// --- The container of a container binding killed -------------------------------------------------

// A server standing for a container: a process in a network namespace of its own with a
// container's HOSTNAME, listening on 0.0.0.0.
class ContainerAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    AgentTest::SetUp();
    ASSERT_TRUE(netns.ok());
    server = netns.startServer(hostname, std::to_string(port));
    ASSERT_NE(server, nullptr);
  }

  qz::testing::TestNetns netns;
  std::string hostname = qz::testing::TestNetns::containerHostname();
  int port = 9200;
  std::unique_ptr<qz::testing::Subprocess> server;
};

TEST_F(ContainerAgentTest, WhenTheContainerProcessIsKilledTheAgentEndsWithStatusZero) {
  const std::string p = std::to_string(port);
  auto agent = Start(Args({"-binding=HN=" + hostname + "@(0.0.0.0:" + p + ")"}), Env(kShortTimings));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogFile()).find("Applying filter") != std::string::npos; }, 20s))
      << ReadFile(LogFile()) << agent->Output();
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("Joined net namespace of PID " + std::to_string(server->pid())), std::string::npos) << log;
  // It captures on the container's devices: the wildcard became the container's addresses.
  EXPECT_NE(log.find("creating qz-es-query sniffer agent for device 1 of 1: any(10.0.0.5:" + p + " | 10.0.1.5:" + p +
                     " | 127.0.0.1:" + p + ")"),
            std::string::npos)
      << log;

  // The agent's own connections are still dialled from the host's namespace: with the API's
  // connections dropped, the next check-in dials afresh and arrives.
  api->Down();
  api->Up();
  const size_t before = api->Requests(kCheckins).size();
  EXPECT_GT(api->WaitFor(before + 1, kCheckins).size(), before) << ReadFile(LogFile());

  server->kill(SIGKILL);
  server->wait();
  EXPECT_EQ(agent->Wait(30s), 0) << ReadFile(LogFile());
  log = ReadFile(LogFile());
  EXPECT_NE(log.find("] PID " + std::to_string(server->pid()) + " disappeared, exiting in 10 seconds\n"),
            std::string::npos)
      << log;
}

}  // namespace
