// The built agent end to end: start-up checks and their exit statuses, the configuration kept at
// the API, the single-instance lock, and a whole run over a recorded capture file against the fake
// API.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "stalled_aggregator.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentTest;
using qz::testing::kCapture;
using qz::testing::kToken;
using qz::testing::ReadFile;

TEST_F(AgentTest, EachStartUpProblemEndsWithItsStatusAndMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    json apiAnswer;  // the answer to the first request (the configuration fetch)
    int status;
    std::string message;
  } cases[] = {
      {"no token", {"-dump-file=" + kCapture, "-api-token="}, nullptr, 3, "api-token flag required."},
      {"proxy of an unknown kind",
       {"-dump-file=" + kCapture, "-proxy-uri=ftp://proxy.example:21"},
       nullptr,
       4,
       "bad proxy: unknown scheme ftp"},
      {"configuration fetch refused",
       {"-dump-file=" + kCapture},
       {{"status", 503}},
       7,
       "failed to get config from the API: "},
      {"configuration answer not JSON",
       {"-dump-file=" + kCapture},
       {{"status", 200}, {"body", "<html>oops"}},
       7,
       "failed to get config from the API: "},
      {"unparsable binding",
       {"-dump-file=" + kCapture, "-log-type=stderr", "-binding=db.invalid:port"},
       nullptr,
       1,
       "invalid binding db.invalid:port"},
      {"no binding", {"-dump-file=" + kCapture, "-log-type=stderr", "-binding="}, nullptr, 1, "binding flag required."},
      {"unknown capture mode",
       {"-dump-file=" + kCapture, "-log-type=stderr", "-capture-mode=fast"},
       nullptr,
       1,
       "Unknown capture mode"},
      {"unknown log output",
       {"-dump-file=" + kCapture, "-log-type=journal"},
       nullptr,
       1,
       "illegal value for --log-type: journal"},
      {"log directory not writable",
       {"-dump-file=" + kCapture, "-log-dir=/proc/qz-no-such-dir"},
       nullptr,
       1,
       "/proc/qz-no-such-dir/qz-es-query_42.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.apiAnswer.is_null()) api->Answer(c.apiAnswer);
    EXPECT_EQ(RunAgent(c.args), c.status) << out;
    EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    ExpectNoTokenAnywhere();
    // Nothing of the agent's own work starts after a failed check.
    EXPECT_TRUE(RequestsTo("POST", "/checkin").empty());
    api->Take();
  }
}

// Event identifiers come from the secure random source; when it fails (here OpenSSL's
// configuration names a random generator that does not exist) an identifier could repeat, so the
// agent sends no event and ends with status 1, saying why.
TEST_F(AgentTest, AFailedSecureRandomSourceEndsTheAgentWithStatusOne) {
  const std::string conf = Path("openssl.cnf");
  qz::testing::WriteFile(conf, "openssl_conf = init\n[init]\nrandom = rand\n[rand]\nrandom = NO-SUCH-DRBG\n");
  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, "-fetch-config=false"}, {"OPENSSL_CONF=" + conf}), 1) << out;
  EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
  // OpenSSL's own reason follows.
  EXPECT_NE(out.find("secure random source failed: error:"), std::string::npos) << out;
  EXPECT_TRUE(RequestsTo("POST", "/v2/events").empty());
}

TEST_F(AgentTest, ConfigurationFromTheApiFillsWhatNoOtherSourceSet) {
  api->Answer({{"status", 200},
               {"body", json{{"max-conn", "123"},
                             {"capture-mode", "ASYNC"},
                             {"vlan-id", "7"},
                             {"dyn-sample-text", "true"},
                             {"max-query-slots", "999"}}
                            .dump()}});
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-type=stderr", "-max-query-slots=555"}), 0) << out;
  EXPECT_NE(out.find("qz-es-query version 1.9.124 (async/1) on host 42 starting, binding to 127.0.0.1:9200 "
                     "(IPv6 auto->disabled) maxConn=123 maxDigestSlots=555, sending to [" +
                     Path("aggregator.sock") + "] and " + api->url()),
            std::string::npos)
      << out;

  auto reports = RequestsTo("PUT", "/v2/hosts/42/agents/qz-es-query/config/current?version=1");
  ASSERT_EQ(reports.size(), 1u);
  auto elems = reports[0]["json"]["Elems"];
  EXPECT_EQ(elems["max-conn"], (json{{"value", "123"}, {"source", "api"}}));
  EXPECT_EQ(elems["vlan-id"], (json{{"value", "7"}, {"source", "api"}}));
  EXPECT_EQ(elems["max-query-slots"], (json{{"value", "555"}, {"source", "cmdline"}}));
  EXPECT_EQ(elems["dyn-sample-text"], (json{{"value", "false"}}));  // decided on the host only
  EXPECT_EQ(elems["api-token"], (json{{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  ExpectNoTokenAnywhere();
}

TEST_F(AgentTest, WithoutFetchConfigTheApiIsNeitherAskedNorToldTheConfiguration) {
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-fetch-config=false"}), 0) << out;
  EXPECT_TRUE(RequestsTo("GET", "/config").empty());
  EXPECT_TRUE(RequestsTo("PUT", "/config").empty());
  EXPECT_FALSE(RequestsTo("POST", "/v2/hosts/42/agents/qz-es-query/checkin").empty());
}

TEST_F(AgentTest, ASecondInstanceStopsWithStatusFiveUnlessASupervisorStartedIt) {
  // The lock a first instance holds.
  std::filesystem::create_directories(Path("lock"));
  int fd = ::open(Path("lock/qz-es-query_42").c_str(), O_RDONLY | O_CREAT, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-type=stderr"}), 5);
  EXPECT_NE(out.find("another instance appears to be running\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("starting, binding to"), std::string::npos) << out;

  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-type=stderr"}, {"__QZ_SUPERVISOR=1"}), 0) << out;
  EXPECT_NE(out.find("exiting main"), std::string::npos) << out;

  // Another host id is another lock.
  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-type=stderr", "-host-id=43"}), 0) << out;
  ::close(fd);
}

// An unprivileged user without capabilities, through setpriv; the agent binary must be reachable
// for that user.
class UnprivilegedAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    AgentTest::SetUp();
    ::chmod(dir.path().c_str(), 0755);
  }
  int RunAs(const std::vector<std::string>& caps, const std::vector<std::string>& extra) {
    std::filesystem::remove(Path("output"));
    auto agent = Start(qz::testing::AsUnprivilegedUser(Args(extra), caps), Env());
    int status = agent->Wait(30s);
    out = agent->Output();
    return status;
  }
};

TEST_F(UnprivilegedAgentTest, WithoutCapturePrivilegesItNeedsAUsableHelper) {
  const std::vector<std::string> noCaps = {"--inh-caps=-all", "--bounding-set=-all"};
  EXPECT_EQ(RunAs(noCaps, {}), 9) << out;
  EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
  EXPECT_NE(out.find("need to run as root / elevated admin"), std::string::npos) << out;

  std::string helper = Path("qz-dump");
  std::ofstream(helper) << "#!/bin/sh\n";
  ::chmod(helper.c_str(), 0777);
  EXPECT_EQ(RunAs(noCaps, {"-pcap-helper=" + helper}), 9) << out;
  EXPECT_NE(out.find("pcap-helper \"" + helper + "\" invalid: File permissions for \"" + helper +
                     "\" are \"rwxrwxrwx\" and that's more permissive than \"rwxr-xr--\""),
            std::string::npos)
      << out;

  // A capture file needs no privileges: the run goes on to the next check.
  EXPECT_EQ(RunAs(noCaps, {"-dump-file=" + kCapture, "-api-token="}), 3) << out;
  // Neither does a process with the raw-socket capability.
  EXPECT_EQ(RunAs({"--inh-caps=+net_raw", "--ambient-caps=+net_raw"}, {"-api-token="}), 3) << out;
  ExpectNoTokenAnywhere();
}

TEST_F(AgentTest, ACaptureFileIsReadToItsEndAndTheAgentShutsDownInOrder) {
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture}), 0) << out;

  // Everything sent reached the aggregator before the agent ended: the file's connections, the
  // agent's API traffic and the count of metrics sent.
  auto values = aggregator->Values();
  EXPECT_TRUE(qz::testing::HasSessionTotals(*aggregator)) << ReadFile(Path("telemetry.jsonl"));
  EXPECT_EQ(values["agents.qz_es_query.connections.open.syn.tput"].second, "d");
  EXPECT_EQ(values["agents.qz_es_query.connections.tracked.count"].second, "g");
  EXPECT_GE(values["agents.qz_es_query.api.total.req_count"].first, 4);  // fetch, report, check-in, event
  EXPECT_EQ(values["agents.qz_es_query.api.total.req_count"].second, "d");
  EXPECT_GT(values["agents.qz_es_query.metrics_sent.count"].first, 0);
  EXPECT_EQ(values["agents.qz_es_query.metrics_sent.count"].second, "c");
  EXPECT_EQ(values.count("host.auth.failure.tput"), 1u);
  std::string log = ReadFile(LogFile());
  const char* inOrder[] = {
      "[INFO] pid[",
      "qz-es-query version 1.9.124 (sync/1) on host 42 starting, binding to 127.0.0.1:9200 (IPv6 auto->disabled) "
      "maxConn=8000 maxDigestSlots=20000, sending to [",
      "creating qz-es-query sniffer agent for file: " QZ_SOURCE_DIR "/tests/fixtures/es_session.pcap",
      "sendGobsToAggregatorStream(",
      "qz-es-query version 1.9.124 exiting main\n",
  };
  size_t at = 0;
  for (const char* line : inOrder) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("didn't exit"), std::string::npos) << log;
  EXPECT_NE(log.find("Using aggregator URI " + Path("aggregator.sock")), std::string::npos) << log;

  // The API heard of the agent: its configuration, a check-in and the start-up event.
  EXPECT_EQ(RequestsTo("GET", "/v2/hosts/42/agents/qz-es-query/config").size(), 1u);
  auto checkins = RequestsTo("POST", "/v2/hosts/42/agents/qz-es-query/checkin");
  ASSERT_FALSE(checkins.empty());
  auto checkin = checkins.front()["json"];
  EXPECT_EQ(checkin["version"], "1.9.124");
  EXPECT_EQ(checkins.front()["headers"]["Authorization"], std::string("Bearer ") + kToken);
  bool startup = false;
  for (const auto& r : RequestsTo("POST", "/v2/events")) {
    auto event = r["json"];
    if (event["type"] == "Agent Startup") {
      startup = true;
      EXPECT_EQ(event["message"], "qz-es-query starting version 1.9.124");
      EXPECT_EQ(event["host"], 42);
    }
  }
  EXPECT_TRUE(startup);
  ExpectNoTokenAnywhere();
}

TEST_F(AgentTest, AnAggregatorThatAppearsWithinTheFirstSecondsIsUsed) {
  aggregator.reset();
  auto agent = Start(Args({"-dump-file=" + kCapture}), Env());
  std::this_thread::sleep_for(1500ms);  // the agent is probing the absent socket by now
  aggregator = std::make_unique<qz::testing::Aggregator>(Path("aggregator.sock"), Path("telemetry.jsonl"));
  ASSERT_EQ(agent->Wait(30s), 0) << ReadFile(LogFile());
  EXPECT_TRUE(qz::testing::HasSessionTotals(*aggregator)) << ReadFile(Path("telemetry.jsonl"));
  EXPECT_NE(ReadFile(LogFile()).find("Using aggregator URI " + Path("aggregator.sock")), std::string::npos);
}

TEST_F(AgentTest, WithoutAnyAggregatorTheAgentGivesUpAfterItsBudget) {
  aggregator.reset();
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture}), 1) << out;
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("Ignoring aggregator URI " + Path("aggregator.sock")), std::string::npos) << log;
  EXPECT_NE(log.find("[FATAL] pid["), std::string::npos) << log;
  EXPECT_NE(log.find("No valid aggregator URIs"), std::string::npos) << log;
}

// A file corrupt part-way is read up to its cut and what was read is reported, but the run is no
// success: the status says the file was not read whole, and why.
TEST_F(AgentTest, ATruncatedCaptureFileIsReadUpToItsCutAndEndsWithAnError) {
  // The capture cut in the middle of a frame, as a copy interrupted mid-write leaves it.
  std::string whole = ReadFile(kCapture), cut = Path("cut.pcap");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2 + 7);
  ASSERT_EQ(RunAgent({"-dump-file=" + cut}), 1) << out;
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("creating qz-es-query sniffer agent for file: " + cut), std::string::npos) << log;
  EXPECT_NE(log.find("qz-es-query version 1.9.124 exiting main\n"), std::string::npos) << log;
  EXPECT_GT(aggregator->Value("agents.qz_es_query.connections.open.syn.tput"), 0) << log;
  EXPECT_NE(log.find("[FATAL] pid["), std::string::npos) << log;
  EXPECT_NE(out.find("error reading " + cut + ": truncated dump file"), std::string::npos) << out;
}

TEST_F(AgentTest, DryRunWritesNothingToTheApi) {
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-dry-run"}), 0) << out;
  for (const auto& r : Requests()) EXPECT_EQ(r["method"], "GET") << r.dump();
  EXPECT_NE(ReadFile(LogFile()).find("exiting main"), std::string::npos);
}

// A socket whose backlog is full does not hold the agent: it is ignored once the budget is spent,
// with the reason, and the next address takes the telemetry.
TEST_F(AgentTest, AnAggregatorSocketWithAFullBacklogGivesWayToTheNextAddress) {
  aggregator.reset();
  qz::testing::StalledAggregator stuck(Path("aggregator.sock"), qz::testing::StalledAggregator::kBacklogFull);
  qz::testing::Aggregator udp("127.0.0.1:0", Path("udp.jsonl"));
  const std::string udpAddr = udp.Listening().substr(4);
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-aggr-uri=" + Path("aggregator.sock") + "," + udpAddr}), 0)
      << out << ReadFile(LogFile());
  std::string log = ReadFile(LogFile());
  const auto ignored = log.find("] Ignoring aggregator URI " + Path("aggregator.sock") +
                                ": UnixClient.Write: cannot connect: resource temporarily unavailable (the aggregator "
                                "does not accept: its backlog is full)\n");
  ASSERT_NE(ignored, std::string::npos) << log;
  EXPECT_EQ(log.rfind("[WARN] pid[", ignored), log.rfind('\n', ignored) + 21) << "a warning";
  EXPECT_NE(log.find("Using aggregator URI " + udpAddr), std::string::npos) << log;
  EXPECT_TRUE(qz::testing::HasSessionTotals(udp)) << ReadFile(Path("udp.jsonl"));
}

// Nothing listens on the UDP address: the refusals the kernel reports are a warning that names
// the address; the run itself goes on to its end.
TEST_F(AgentTest, AUdpAggregatorWhereNothingListensIsWarnedAbout) {
  aggregator.reset();
  std::string addr;
  {
    qz::testing::Aggregator gone("127.0.0.1:0", Path("gone.jsonl"));
    addr = gone.Listening().substr(4);
  }
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-aggr-uri=" + addr}), 0) << out;
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos) << log;
  EXPECT_NE(log.find("cannot send telemetry to the aggregator at " + addr + ": write udp " + addr +
                     ": connection refused; dropping it until the aggregator takes it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("qz-es-query version 1.9.124 exiting main"), std::string::npos) << log;
}

// A number out of range is refused from the API as from any other source, before the agent's
// work starts.
TEST_F(AgentTest, ANumericOptionOutOfRangeFromTheApiStopsTheStartUp) {
  api->Answer({{"status", 200}, {"body", json{{"max-conn", "0"}}.dump()}});
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-type=stderr"}), 1) << out;
  EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
  EXPECT_NE(out.find("invalid value \"0\" for flag -max-conn (set by api): must be from 1 to 1000000"),
            std::string::npos)
      << out;
  EXPECT_TRUE(RequestsTo("POST", "/checkin").empty());
}

}  // namespace
