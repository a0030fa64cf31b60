#include "tcp/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "api/client.h"
#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "support/fake_api.h"
#include "support/output_capture.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A check-in state that records its reports ("OK", "Error:<text>"); `failOnError` makes an
// Error report panic.
class RecordingState : public health::checkin::State {
 public:
  bool failOnError = false;
  std::vector<std::string> reports;

  void CondOk(bool ok) override {
    if (ok) Ok();
  }
  void Error(std::string_view text) override {
    if (failOnError) throw runtime::Panic("state broken");
    reports.push_back("Error:" + std::string(text));
  }
  void Exit() override { reports.push_back("Exit"); }
  std::string Get() const override { return reports.empty() ? "" : reports.back(); }
  std::string Name() const override { return "Pcap"; }
  void Ok() override { reports.push_back("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view text) override { reports.push_back("Warn:" + std::string(text)); }
};

// ---- decisions of one check ----

struct BindingsCase {
  const char* name;
  std::string initial;
  std::vector<std::string> checks;  // resolved bindings per check, "" unresolvable
  int givesUpAt;                    // index of the check that gives up, -1 none
  std::string message;
};

class WatchdogBindings : public ::testing::TestWithParam<BindingsCase> {};

TEST_P(WatchdogBindings, GivesUpOnlyWhenItShould) {
  const BindingsCase& c = GetParam();
  WatchdogState state({"eth1"}, "0.0.0.0:9200", true, c.initial);
  for (int i = 0; i < int(c.checks.size()); ++i) {
    std::string message = state.CheckBindings(c.checks[i]);
    if (i == c.givesUpAt) {
      EXPECT_EQ(message, c.message);
      return;
    }
    ASSERT_EQ(message, "") << "check " << i;
  }
  EXPECT_EQ(c.givesUpAt, -1);
}

std::vector<std::string> Repeat(std::vector<std::string> head, const std::string& item, int n,
                                std::vector<std::string> tail = {}) {
  head.insert(head.end(), n, item);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const std::string kA = "any-10.0.0.5:9200-127.0.0.1:9200-", kB = "any-10.0.0.6:9200-127.0.0.1:9200-";

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogBindings,
    ::testing::Values(BindingsCase{"Unchanged", kA, Repeat({}, kA, 100), -1, ""},
                      BindingsCase{"Changed",
                                   kA,
                                   {kA, kA, kB},
                                   2,
                                   "Bindings ([eth1]/0.0.0.0:9200/true) changed from {" + kA + "} to {" + kB + "}"},
                      // 14 unresolvable checks are tolerated, the 15th gives up; the last known ones are kept.
                      BindingsCase{"Unresolvable", kA, Repeat({}, "", 15), 14,
                                   "Bindings ([eth1]/0.0.0.0:9200/true) changed from {" + kA + "} to {unresolvable}"},
                      // A resolved check in between starts the count again.
                      BindingsCase{"UnresolvableInterrupted", kA, Repeat(Repeat({}, "", 14), kA, 1, Repeat({}, "", 14)),
                                   -1, ""},
                      BindingsCase{"NeverResolved", "", Repeat({}, "", 15), 14, "Could not resolve bindings"},
                      // Bindings that appear later are taken without a message, then watched.
                      BindingsCase{"ResolvedLate",
                                   "",
                                   {"", "", kA, kA, kB},
                                   4,
                                   "Bindings ([eth1]/0.0.0.0:9200/true) changed from {" + kA + "} to {" + kB + "}"},
                      BindingsCase{"ChangedAfterUnresolvable",
                                   kA,
                                   {"", "", kB},
                                   2,
                                   "Bindings ([eth1]/0.0.0.0:9200/true) changed from {" + kA + "} to {" + kB + "}"}),
    [](const ::testing::TestParamInfo<BindingsCase>& info) { return std::string(info.param.name); });

// Traffic flags as the test sets them per check; records which flags were taken.
struct Flags {
  bool response = false, request = false;
  int requestTakes = 0;
  ActivityFlags readers() {
    return {[this] { return std::exchange(response, false); },
            [this] {
              ++requestTakes;
              return std::exchange(request, false);
            }};
  }
};

TEST(WatchdogActivity, TrafficEveryMinuteKeepsPcapOk) {
  WatchdogState state({}, "127.0.0.1:9200", false, kA);
  RecordingState pcap;
  Flags flags;
  auto readers = flags.readers();
  for (int minute = 0; minute < 200; ++minute) {
    flags.response = flags.request = true;
    bool due = false;
    ASSERT_EQ(state.CheckActivity(readers, pcap, due), "");
    ASSERT_FALSE(due);
  }
  EXPECT_EQ(pcap.reports, std::vector<std::string>(200, "OK"));
}

// The first quiet minute reports nothing, the next ones "Error"; the 61st gives up and makes the
// inactivity action due. Traffic in between starts the count again.
TEST(WatchdogActivity, SixtyOneQuietMinutesGiveUp) {
  WatchdogState state({}, "127.0.0.1:9200", false, kA);
  RecordingState pcap;
  Flags flags;
  auto readers = flags.readers();
  bool due = false;
  for (int minute = 1; minute <= 30; ++minute) ASSERT_EQ(state.CheckActivity(readers, pcap, due), "");
  flags.response = flags.request = true;
  ASSERT_EQ(state.CheckActivity(readers, pcap, due), "");
  EXPECT_EQ(state.inactiveMinutes(), 0);
  pcap.reports.clear();
  for (int minute = 1; minute <= 60; ++minute) {
    ASSERT_EQ(state.CheckActivity(readers, pcap, due), "") << minute;
    ASSERT_FALSE(due);
  }
  EXPECT_EQ(state.CheckActivity(readers, pcap, due), "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(due);
  std::vector<std::string> expected(60, "Error:");
  EXPECT_EQ(pcap.reports, expected);
}

// Requests without responses are no traffic; responses without requests take the response flag
// only, leaving the request flag for the next minute.
TEST(WatchdogActivity, OneDirectionIsNotTraffic) {
  WatchdogState state({}, "127.0.0.1:9200", false, kA);
  RecordingState pcap;
  Flags flags;
  auto readers = flags.readers();
  bool due = false;
  flags.request = true;
  state.CheckActivity(readers, pcap, due);
  EXPECT_EQ(flags.requestTakes, 0);
  EXPECT_TRUE(flags.request);  // still set: not taken
  EXPECT_EQ(state.inactiveMinutes(), 1);
  flags.response = true;  // now both: the request flag from before counts
  state.CheckActivity(readers, pcap, due);
  EXPECT_EQ(flags.requestTakes, 1);
  EXPECT_EQ(state.inactiveMinutes(), 0);
  flags.response = true;
  state.CheckActivity(readers, pcap, due);
  EXPECT_EQ(state.inactiveMinutes(), 1);
  EXPECT_EQ(pcap.reports, (std::vector<std::string>{"OK"}));
}

// ---- the running watchdog ----

// Checks every few milliseconds; three quiet checks give up.
WatchdogTimings Fast() {
  WatchdogTimings t;
  t.interval = 20ms;
  t.unresolvableChecks = 2;
  t.inactiveMinutes = 3;
  t.giveUpGrace = 200ms;
  t.quitGrace = 200ms;
  return t;
}

// The agent's end of the process as the watchdog sees it: a call, recorded here.
struct EndRecorder {
  std::shared_ptr<runtime::Chan<bool>> ended = std::make_shared<runtime::Chan<bool>>(1);
  EndProcess callback() const {
    return [ended = ended] { ended->trySend(true); };
  }
  // Waits up to 20 s for the call.
  bool Wait() const { return ended->recvFor(20s).has_value(); }
  bool Called() const { return ended->tryRecv().has_value(); }
};

// Without traffic the watchdog sends the "No TCP Captured" event, reports its id on "Pcap" in a
// check-in, logs the give-up and has the process ended; in dry-run no event is sent.
TEST(WatchdogEnd, NoTrafficSendsTheEventAndEndsTheProcess) {
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry-run" : "live");
    ::qz::testing::FakeApi fake(::qz::testing::FakeApi::Http);
    log::SetLevel(log::DEBUG);
    api::SetBaseURL(fake.url());
    auto client = api::NewClient("secret-token");
    auto checkins = std::make_shared<health::checkin::Table>();
    checkins->Setup("qz-es-query", "1.9.124", "1.9.124 abc", client);
    auto pcap = checkins->StartWithTimeout("Pcap", 0ns);
    auto quit = std::make_shared<WatchdogQuitChan>(0);
    EndRecorder end;
    qz::testing::OutputCapture stderrCapture;
    runtime::Task watchdog("watchdog", [&] {
      Watchdog({}, "127.0.0.1:9200", false, quit, pcap,
               NoTrafficAction(client, 42, "qz-es-query", dryRun, pcap, checkins), std::make_shared<SnifferSet>(),
               end.callback(), Fast());
    });
    bool ended = end.Wait();
    quit->close();  // the driver's shutdown: the watchdog returns
    watchdog.join();
    const std::string output = stderrCapture.Take();
    ASSERT_TRUE(ended) << output;
    const std::string pid = std::to_string(::getpid());
    EXPECT_THAT(output, HasSubstr("[DEBUG] pid[" + pid + "] Network watchdog started\n"));
    EXPECT_THAT(output, HasSubstr("] Network watchdog inactivityMinutes = 2\n"));
    EXPECT_THAT(output, HasSubstr("[WARN] pid[" + pid + "] No sniffer activity in 3 minutes, forcing agent exit\n"));
    EXPECT_THAT(output, HasSubstr("] BreakLoop worked\n"));
    auto requests = fake.Requests();
    if (dryRun) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    const auto& event = requests[0];
    EXPECT_EQ(event["path"], "/v2/events");
    EXPECT_EQ(event["json"]["type"], "No TCP Captured");
    EXPECT_EQ(event["json"]["level"], "info");
    EXPECT_EQ(event["json"]["message"], "qz-es-query has not sniffed traffic for the past 61 minutes; restarting");
    EXPECT_EQ(event["json"]["host"], 42);
    const std::string uuid = event["json"]["uuid"];
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{32}"))) << uuid;
    const auto& checkin = requests[1];
    EXPECT_EQ(checkin["path"], "/v2/hosts/42/agents/qz-es-query/checkin");
    bool reported = false;
    for (const auto& task : checkin["json"]["tasks"])
      if (task["name"] == "Pcap") reported = task["status"] == "Error" && task["event"] == uuid;
    EXPECT_TRUE(reported) << checkin.dump();
  }
}

// A quit request breaks every sniffer's loop and has the process ended after the quit grace,
// whatever else still runs.
TEST(WatchdogEnd, QuitStopsTheSniffersAndEndsTheProcess) {
  log::SetLevel(log::DEBUG);
  qz::testing::OutputCapture stderrCapture;
  testing::FakeSource source;
  source.holdOpen = true;
  auto sniffers = std::make_shared<SnifferSet>();
  const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), 9200};
  auto sniffer = TcpConnectionSniffer::New(
      std::make_unique<testing::ForwardingSource>(&source), {.device = {.Name = "quit0", .Binds = {server}}},
      [] { return std::unique_ptr<TcpConnectionHandler>(); }, sniffers);
  runtime::Task run("sniffer", [&] {
    sniffer->Run(16);
    log::Println("sniffer loop ended");
  });
  while (!sniffer->GetPacketStats().has_value()) std::this_thread::sleep_for(1ms);
  auto quit = std::make_shared<WatchdogQuitChan>(0);
  EndRecorder end;
  runtime::Task watchdog("watchdog", [&] {
    Watchdog({}, "127.0.0.1:9200", false, quit, nullptr, nullptr, sniffers, end.callback(), Fast());
  });
  quit->close();
  watchdog.join();
  run.join();
  bool ended = end.Wait();
  const std::string output = stderrCapture.Take();
  ASSERT_TRUE(ended) << output;
  EXPECT_THAT(output, HasSubstr("] Network watchdog was asked to quit\n"));
  EXPECT_THAT(output, HasSubstr("] sniffer loop ended\n"));
  EXPECT_LT(output.find("asked to quit"), output.find("sniffer loop ended"));
}

// Once the watchdog has given up, a panic (here in the inactivity action) has the process ended
// at once instead of after the grace.
TEST(WatchdogEnd, PanicAfterGivingUpEndsTheProcessAtOnce) {
  auto timings = Fast();
  timings.giveUpGrace = 1h;
  auto pcap = std::make_shared<RecordingState>();
  EndRecorder end;
  qz::testing::OutputCapture stderrCapture;
  Watchdog(
      {}, "127.0.0.1:9200", false, std::make_shared<WatchdogQuitChan>(0), pcap,
      [] { throw runtime::Panic("action failed"); }, std::make_shared<SnifferSet>(), end.callback(), timings);
  const std::string output = stderrCapture.Take();
  EXPECT_TRUE(end.Called()) << output;
  EXPECT_THAT(output, HasSubstr("No sniffer activity in 3 minutes, forcing agent exit"));
}

// Before any decision to exit, a panic ends only the watchdog.
TEST(WatchdogProcess, PanicBeforeGivingUpEndsTheWatchdog) {
  auto pcap = std::make_shared<RecordingState>();
  pcap->failOnError = true;  // the second quiet minute reports an error
  bool actionRan = false;
  qz::testing::OutputCapture stderrCapture;
  EndRecorder end;
  Watchdog(
      {}, "127.0.0.1:9200", false, std::make_shared<WatchdogQuitChan>(0), pcap, [&] { actionRan = true; },
      std::make_shared<SnifferSet>(), end.callback(), Fast());
  EXPECT_THAT(stderrCapture.Take(), HasSubstr("Network watchdog ended by a panic: state broken"));
  EXPECT_FALSE(actionRan);
  EXPECT_FALSE(end.Called());
}

}  // namespace
}  // namespace qz::tcp
