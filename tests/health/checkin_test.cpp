#include "health/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "api/client.h"
#include "log/log.h"
#include "log/ts.h"
#include "runtime/panic.h"
#include "support/fake_api.h"
#include "support/output_capture.h"

namespace qz::health::checkin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what a State passes to its subscriber.
struct Recorder {
  std::vector<std::string> seen;
  void attach(State& s) {
    s.Subscribe([this](const std::string& st) { seen.push_back(st); });
  }
};

TEST(CheckinUpdate, ExitIsRefinedByThePreviousStatus) {
  struct Case {
    std::vector<std::string_view> before;
    std::string_view stored;
  };
  const Case cases[] = {
      {{}, status::ExitedOK},
      {{status::Started}, status::ExitedOK},
      {{status::Ok}, status::ExitedOK},
      {{status::Ok, status::Exited}, status::ExitedOK},
      {{status::Warn}, status::ExitedWarn},
      {{status::Warn, status::Exited}, status::ExitedWarn},
      {{status::Error}, status::Exited},
      {{status::Timeout}, status::Exited},
      {{status::Unfinished}, status::Exited},
      {{status::Error, status::Exited}, status::Exited},
      {{status::Warn, status::Ok}, status::ExitedOK},
  };
  Table table;
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "RefineTask" + std::to_string(n++);
    for (auto st : c.before) table.Update(name, st, "");
    EXPECT_EQ(table.Update(name, status::Exited, ""), c.stored) << name;
  }
  // Other statuses are stored as given.
  EXPECT_EQ(table.Update("RefineOther", status::Warn, "disk full"), status::Warn);
  EXPECT_EQ(table.Update("RefineOther", "Whatever", ""), "Whatever");
}

TEST(CheckinState, ReportsReachTheSubscriberUntilExit) {
  Table table;
  auto state = table.StartWithTimeout("StateTask", std::chrono::nanoseconds(0));
  EXPECT_EQ(state->Name(), "StateTask");
  EXPECT_EQ(state->Get(), status::Started);
  Recorder rec;
  rec.attach(*state);
  state->Ok();
  state->CondOk(false);
  state->Warn("slow");
  EXPECT_EQ(state->Get(), status::Warn);
  state->Exit();
  EXPECT_THAT(rec.seen, ElementsAre("OK", "Warn", "ExitedWarn"));
  try {
    state->Ok();
    FAIL() << "reporting after Exit must stop the caller";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "checkin OK for exited StateTask");
  }
  EXPECT_THAT(rec.seen, ElementsAre("OK", "Warn", "ExitedWarn"));
}

TEST(CheckinState, ExitDuringAFailureReportsTheErrorAndLetsItUnwind) {
  // From the handler of a failure the task dealt with: a plain exit, nothing rethrown.
  struct Case {
    const char* name;
    std::vector<std::string_view> before;
    std::vector<std::string> seen;
  } cases[] = {
      {"HandledAfterOk", {status::Ok}, {"OK", "ExitedOK"}},
      {"HandledAndRecorded", {status::Error}, {"Error", "Exited"}},
  };
  Table table;
  for (const Case& c : cases) {
    auto handled = table.StartWithTimeout(c.name, std::chrono::nanoseconds(0));
    Recorder rec;
    rec.attach(*handled);
    for (auto st : c.before) {
      if (st == status::Ok) handled->Ok();
      else handled->Error("disk on fire");
    }
    try {
      throw runtime::Panic("disk on fire");
    } catch (const runtime::Panic&) {
      EXPECT_NO_THROW(handled->Exit()) << c.name;
    }
    EXPECT_THAT(rec.seen, ::testing::ElementsAreArray(c.seen)) << c.name;
  }

  // From a destructor run by an escaping exception, also one inside an outer handler.
  auto unwound = table.StartWithTimeout("FailingInUnwind", std::chrono::nanoseconds(0));
  Recorder recUnwound;
  recUnwound.attach(*unwound);
  unwound->Ok();
  struct ExitOnScopeEnd {
    State& s;
    ~ExitOnScopeEnd() { s.Exit(); }
  };
  EXPECT_THROW(
      {
        ExitOnScopeEnd guard{*unwound};
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_THAT(recUnwound.seen, ElementsAre("OK", "Error", "Exited"));

  auto nested = table.StartWithTimeout("FailingInHandler", std::chrono::nanoseconds(0));
  Recorder recNested;
  recNested.attach(*nested);
  try {
    throw std::runtime_error("handled");
  } catch (const std::runtime_error&) {
    EXPECT_THROW(
        {
          ExitOnScopeEnd guard{*nested};
          throw std::runtime_error("escaping");
        },
        std::runtime_error);
  }
  EXPECT_THAT(recNested.seen, ElementsAre("Error", "Exited"));
}

TEST(CheckinState, SilentTaskTimesOutOnceUntilItReportsAgain) {
  // Long enough for the subscription below to come before the first time-out, even on a loaded
  // machine under a sanitizer.
  Table table;
  auto state = table.StartWithTimeout("WatchedTask", std::chrono::milliseconds(250));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  state->Subscribe([&](const std::string& st) {
    std::lock_guard lock(mu);
    seen.push_back(st);
    cv.notify_all();
  });
  auto waitForCount = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    return seen;
  };
  EXPECT_THAT(waitForCount(1), ElementsAre("Timeout"));
  // Several more time-outs pass in silence: still one report.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_THAT(waitForCount(1), ElementsAre("Timeout"));
  state->Ok();
  EXPECT_THAT(waitForCount(3), ElementsAre("Timeout", "OK", "Timeout"));
  state->Exit();
  EXPECT_THAT(waitForCount(4), ElementsAre("Timeout", "OK", "Timeout", "Exited"));
}

TEST(CheckinSpread, DependsOnTokenAndHost) {
  // Bytes 4..7 of MD5("<token>:<host>"), computed with Python's hashlib.
  EXPECT_EQ(Spread("token-a", 42), 0xc26a51ccu);
  EXPECT_EQ(Spread("token-a", 42), Spread("token-a", 42));
  EXPECT_EQ(Spread("token-b", 42), 0xf0dbb0e5u);
  EXPECT_EQ(Spread("token-a", 43), 0x5a4fe884u);
}

class CheckinApi : public ::testing::Test {
 protected:
  void start(int status) {
    fake_ = std::make_unique<testing::FakeApi>(testing::FakeApi::Http);
    if (status != 200) fake_->Route("/", {{"status", status}});
    api::SetBaseURL(fake_->url());
    client_ = api::NewClient("secret-token");
    table_.Setup("qz-es-query", "1.9.124", "1.9.124 0a1b2c3", client_);
  }
  // The tasks of the n-th request (a check-in), with their statuses.
  std::map<std::string, std::string> checkedInTasks(size_t n) {
    std::map<std::string, std::string> tasks;
    auto reqs = fake_->Requests();
    if (reqs.size() <= n) return tasks;
    for (const auto& task : reqs[n]["json"]["tasks"]) tasks[task["name"]] = task["status"];
    return tasks;
  }
  std::unique_ptr<testing::FakeApi> fake_;
  std::shared_ptr<api::Client> client_;
  Table table_;
};

TEST_F(CheckinApi, SendPostsTheTemplateWithEveryTask) {
  start(200);
  table_.Update("SendTaskA", status::Ok, "");
  table_.Update("SendTaskB", status::Warn, "queue full");
  qz::testing::OutputCapture stderrCapture;
  table_.Send(42);
  std::string log = stderrCapture.Take();
  EXPECT_THAT(log, HasSubstr("checkin OK"));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/42/agents/qz-es-query/checkin");
  const auto& body = reqs[0]["json"];
  EXPECT_EQ(body["pid"], getpid());
  EXPECT_EQ(body["version"], "1.9.124");
  EXPECT_EQ(body["sha"], "0a1b2c3");
  EXPECT_LE(body["started"].get<uint32_t>(), body["ts"].get<uint32_t>());
  bool sawA = false, sawB = false;
  for (const auto& task : body["tasks"]) {
    if (task["name"] == "SendTaskA") sawA = task["status"] == "OK" && task["event"] == "";
    if (task["name"] == "SendTaskB") sawB = task["status"] == "Warn" && task["event"] == "queue full";
  }
  EXPECT_TRUE(sawA && sawB) << body.dump();
}

TEST_F(CheckinApi, FailedCheckinIsLogged) {
  start(500);
  qz::testing::OutputCapture stderrCapture;
  table_.Send(42);
  std::string log = stderrCapture.Take();
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[WARN\\] .*checkin failed: HTTP Status Code: 500 Internal Server Error "
                                            "\\[sending [1-9][0-9]* bytes\\]"));
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(CheckinApi, SendLoopChecksInOnceAMinuteAtTheSpreadSecond) {
  start(200);
  const uint32_t base = 1800000017;  // a few seconds into a minute
  const uint32_t spread = Spread("token-a", 42);
  const uint32_t next1 = log::RandomlyWithinNext((base + 59) / 60 * 60, 60, spread);
  const uint32_t next2 = log::RandomlyWithinNext((next1 + 1 + 59) / 60 * 60, 60, spread);
  ASSERT_GT(next1, base);
  ASSERT_GT(next2, next1);
  // The loop reads the clock after each check-in: first just after `base`, then just after next1.
  std::vector<uint32_t> clock = {base, next1 + 1};
  size_t reads = 0;
  auto at = [](uint32_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  TickChan ticks(16);
  for (uint32_t t : {base, next1 - 1, next1, next1 + 1, next2 - 1, next2}) ticks.send(at(t));
  ticks.close();
  log::SetLevel(log::DEBUG);
  qz::testing::OutputCapture stderrCapture;
  table_.SendLoop("token-a", 42, ticks, [&] { return clock.at(std::min(reads++, clock.size() - 1)); });
  std::string out = stderrCapture.Take();
  log::SetLevel(log::INFO);
  // Sent at base, next1 and next2 only.
  EXPECT_EQ(fake_->Requests().size(), 3u);
  std::time_t n1 = next1;
  std::tm tm{};
  gmtime_r(&n1, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  EXPECT_THAT(out, HasSubstr(std::string("\tCheckin done! Go again at ") + when));
}

TEST_F(CheckinApi, TwoTablesInOneProcessStayApart) {
  start(200);
  Table other;
  other.Setup("qz-es-query", "1.9.124", "1.9.124 0a1b2c3", client_);
  table_.Update("OnlyInTheRun", status::Ok, "");
  auto state = other.StartWithTimeout("OnlyInTheOther", std::chrono::nanoseconds(0));
  state->Warn("slow");
  // The same name in both keeps its own status in each.
  EXPECT_EQ(table_.Update("InBoth", status::Warn, ""), status::Warn);
  EXPECT_EQ(other.Update("InBoth", status::Exited, ""), status::ExitedOK);
  state->Exit();

  table_.Send(42);
  other.Send(42);
  using Tasks = std::map<std::string, std::string>;
  EXPECT_EQ(checkedInTasks(0), (Tasks{{"OnlyInTheRun", "OK"}, {"InBoth", "Warn"}}));
  EXPECT_EQ(checkedInTasks(1), (Tasks{{"OnlyInTheOther", "ExitedWarn"}, {"InBoth", "ExitedOK"}}));
}

TEST_F(CheckinApi, StartupEventIsSentAsASystemEvent) {
  start(200);
  qz::testing::OutputCapture stderrCapture;
  SendStartupEvent(*client_, 42, "qz-es-query", "1.9.124");
  std::string log = stderrCapture.Take();
  EXPECT_THAT(log, HasSubstr("sent agent startup event to API"));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v2/events");
  const auto& e = reqs[0]["json"];
  EXPECT_EQ(e["type"], "Agent Startup");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["group"], "system");
  EXPECT_EQ(e["host"], 42);
  EXPECT_EQ(e["message"], "qz-es-query starting version 1.9.124");
  EXPECT_TRUE(std::regex_match(e["uuid"].get<std::string>(), std::regex("[0-9a-f]{32}")));
}

}  // namespace
}  // namespace qz::health::checkin
