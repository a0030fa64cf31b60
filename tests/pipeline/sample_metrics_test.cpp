#include "pipeline/sample_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "pipeline/high_tag_rate.h"
#include "support/fake_event.h"
#include "support/wait.h"

namespace qz::pipeline {
namespace {

using namespace std::chrono_literals;
using qz::testing::FakeEvent;
using qz::testing::WaitUntil;

runtime::Tick at(int64_t unixSeconds) { return runtime::Tick(std::chrono::seconds(unixSeconds)); }

struct Harness {
  query::QueryEventChan events{16};
  telemetry::SampleChan samples{4};
  runtime::Chan<runtime::Tick> seconds{1}, minutes{1};
  health::checkin::Table checkins;
  std::shared_ptr<health::checkin::State> checkin = checkins.StartWithTimeout("SampleMetrics", 0s);
  metrics::FamilySettings settings;
  std::thread task;
  void start() {
    task = std::thread(
        [this] { SampleMetrics(events, samples, seconds, minutes, nullptr, nullptr, nullptr, *checkin, settings); });
  }
  ~Harness() {
    if (task.joinable()) task.join();
  }
};

TEST(SampleMetrics, EventsBecomeOneSampleEachSecond) {
  Harness h;
  h.settings.HostId = 3;
  h.start();
  auto e = std::make_shared<FakeEvent>();
  e->queryId = 0x10;
  h.events.send(e);
  h.events.send(e);
  // Events and ticks are taken in any order: tick once both events were taken (the task handles
  // what it took before it takes the tick).
  ASSERT_TRUE(WaitUntil([&] { return h.events.size() == 0; }));
  h.seconds.send(at(1700000000));
  auto s = h.samples.recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 3u);
  EXPECT_EQ(s->Timestamp, 1700000000u);
  EXPECT_EQ(s->Points.at("host.queries.q.0000000000000010.tput").Value, 2);
  EXPECT_TRUE(WaitUntil([&] { return h.checkin->Get() == "OK"; }));
  h.events.close();  // ends the task outside dry-run
  h.task.join();
}

TEST(SampleMetrics, NoEventsNoSamplesAndTicksEndingEndTheTask) {
  Harness h;
  h.start();
  h.seconds.send(at(1));
  h.seconds.send(at(2));
  h.seconds.close();
  h.task.join();
  EXPECT_FALSE(h.samples.tryRecv());
}

TEST(SampleMetrics, DryRunKeepsTickingAfterTheEventsEnd) {
  Harness h;
  h.settings.DryRun = true;
  h.start();
  h.events.close();
  h.seconds.send(at(5));
  auto s = h.samples.recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Points.at("agents.qz_es_query.queries.tput").Value, 0);
  h.seconds.send(at(0));  // the zero time ends it after its sample
  EXPECT_TRUE(h.samples.recv());
  h.task.join();
}

metrics::TagFamilies families(std::initializer_list<std::pair<std::string, int>> names) {
  metrics::TagFamilies f;
  for (const auto& [name, n] : names)
    for (int i = 0; i < n; ++i) f[{name, std::to_string(i)}];
  return f;
}

TEST(HighTagRate, BlamesTheNamesAboveTheRootOfTheFamilies) {
  auto off = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> denied;
  HighTagRateContext ctx{1, "qz_es_query", 10, off, nullptr};
  auto deny = [&](const std::string& n) { denied.push_back(n); };
  // 120 families of one name: the root is 10, "comment" has 120.
  EXPECT_TRUE(handleHighTagRate(families({{"comment", 120}}), deny, ctx));
  EXPECT_EQ(denied, (std::vector<std::string>{"comment"}));
  // The default callback switches tagging off: the handler has dealt with the rate all the same.
  EXPECT_TRUE(handleHighTagRate(families({{"comment", 120}}), DefaultTagDenied(off), ctx));
  EXPECT_TRUE(off->load());
}

TEST(HighTagRate, MisfireAndNoCulprit) {
  auto off = std::make_shared<std::atomic<bool>>(false);
  HighTagRateContext ctx{1, "qz_es_query", 10, off, nullptr};
  int calls = 0;
  auto deny = [&](const std::string&) { ++calls; };
  EXPECT_FALSE(handleHighTagRate(families({{"a", 99}}), deny, ctx));  // under 100 families: a misfire
  EXPECT_FALSE(off->load());
  // 100 names of one family each: none above the root (10), so tagging goes off.
  metrics::TagFamilies spread;
  for (int i = 0; i < 100; ++i) spread[{"name" + std::to_string(i), "v"}];
  EXPECT_TRUE(handleHighTagRate(spread, deny, ctx));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(off->load());
}

}  // namespace
}  // namespace qz::pipeline
