#include "metrics/family_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "log/ts.h"
#include "support/fake_event.h"

namespace qz::metrics {
namespace {

using qz::testing::FakeEvent;
using namespace std::chrono_literals;

std::unique_ptr<FamilyMetrics> make(FamilySettings s = {}, QueryTagChan* tags = nullptr,
                                    FamilyMetrics::HighTagRateHandler h = nullptr) {
  s.HostId = 7;
  auto m = FamilyMetrics::New(std::move(s), tags, std::move(h));
  EXPECT_TRUE(m);
  return std::move(*m);
}

const telemetry::Specimen* find(const telemetry::Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  return it == s.Points.end() ? nullptr : &it->second;
}
double value(const telemetry::Sample& s, const std::string& name) {
  auto* p = find(s, name);
  EXPECT_TRUE(p) << name;
  return p ? p->Value : -1;
}

TEST(FamilyMetrics, OneEventFeedsEveryFamily) {
  auto m = make();
  FakeEvent e;
  e.queryId = 0xabc;
  e.duration = 2500us;
  e.lockTime = 1500ns;
  e.database = " Shop ";
  e.user = "alice";
  e.origin = "\"10.1.2.3:5544\"";
  e.verb = "POST _search";
  e.sentRows = 4;
  e.warnings = 2;
  m->Add(e);
  auto s = m->Second(1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp, 1000u);
  const std::string q = "host.queries.q.0000000000000abc";
  EXPECT_EQ(value(*s, q + ".tput"), 1);
  EXPECT_EQ(find(*s, q + ".tput")->Type, 'c');
  EXPECT_EQ(value(*s, q + ".time_us"), 2500);
  EXPECT_EQ(value(*s, q + ".lock_time_us"), 1);
  EXPECT_EQ(value(*s, q + ".p99_latency_us"), 2500);
  EXPECT_EQ(value(*s, q + ".rows_sent.tput"), 4);
  EXPECT_EQ(value(*s, q + ".warnings.tput"), 2);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(value(*s, "host.dbs.shop.tput"), 1);
  EXPECT_EQ(value(*s, "host.users.alice.tput"), 1);
  EXPECT_EQ(value(*s, "host.callers.10_1_2_3.tput"), 1);
  EXPECT_EQ(value(*s, "host.verbs.post_search.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.latency.band_0001000us_0005000us.count"), 1);
  EXPECT_EQ(value(*s, "agents.qz_es_query.queries.tput"), 1);
  EXPECT_EQ(find(*s, "agents.qz_es_query.queries.tput")->Type, 'd');
  EXPECT_EQ(value(*s, "host.totals.queries.digest_truncated.tput"), 0);
  // The families were reset: the next second reports them with nothing counted.
  auto next = m->Second(1001);
  ASSERT_TRUE(next);
  EXPECT_FALSE(find(*next, q + ".tput"));
  EXPECT_EQ(value(*next, "host.totals.queries.latency.band_0001000us_0005000us.count"), 0);
  m->Minute();
  EXPECT_EQ(m->ActionFamilies(), 0u);
  EXPECT_FALSE(m->Second(1002));  // no family left: nothing to send
}

TEST(FamilyMetrics, NoEventsNoSample) {
  auto m = make();
  EXPECT_FALSE(m->Second(1000));
  FamilySettings dry;
  dry.DryRun = true;
  auto d = make(dry);
  auto s = d->Second(1000);
  ASSERT_TRUE(s);  // dry-run reports every second
  EXPECT_EQ(value(*s, "agents.qz_es_query.queries.tput"), 0);
}

TEST(FamilyMetrics, ActionsPickTheFamily) {
  auto m = make();
  FakeEvent e;
  e.action = "execute";
  e.queryId = 1;
  m->Add(e);
  e.action = "begin";  // no family for it
  e.queryId = 2;
  m->Add(e);
  e.action = "";
  m->Add(e);
  auto s = m->Second(1);
  EXPECT_EQ(value(*s, "host.queries.e.0000000000000001.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(m->EventsHandled(), 1u);
}

TEST(FamilyMetrics, ZeroDurationCountsRowsOnlyAndIsPruned) {
  auto m = make();
  FakeEvent e;
  e.duration = 0ns;
  e.affectedRows = 3;
  m->Add(e);
  auto s = m->Second(1);
  const std::string q = "host.queries.q.0000000000000001";
  EXPECT_FALSE(find(*s, q + ".tput"));
  EXPECT_FALSE(find(*s, q + ".time_us"));
  EXPECT_EQ(value(*s, q + ".affected_rows.tput"), 3);
  m->Minute();
  EXPECT_EQ(m->ActionFamilies(), 0u);
  // A cursor operation is not counted either, except in family c.
  e.duration = 1ms;
  e.cursor = true;
  e.action = "command";
  m->Add(e);
  EXPECT_EQ(value(*m->Second(2), "host.queries.c.0000000000000001.tput"), 1);
}

TEST(FamilyMetrics, ErrorsScrubToOneCode) {
  auto m = make();
  FakeEvent e;
  e.error = "Index Not-Found";
  m->Add(e);
  e.error = "index not found";
  m->Add(e);
  auto s = m->Second(1);
  const std::string q = "host.queries.q.0000000000000001";
  EXPECT_EQ(value(*s, q + ".errors.tput"), 2);
  EXPECT_EQ(value(*s, q + ".errors.es.tput"), 2);
  EXPECT_EQ(value(*s, q + ".errors.index_not_found.tput"), 2);
  EXPECT_EQ(value(*s, q + ".errors.es.index_not_found.tput"), 2);
  EXPECT_EQ(value(*s, "host.dbs.unknown_database.errors.index_not_found.tput"), 2);
  EXPECT_FALSE(find(*s, "host.dbs.unknown_database.errors.es.tput"));  // no kind outside the query families
}

TEST(FamilyMetrics, DatabaseNamesAndTheirTags) {
  QueryTagChan tags(16);
  FamilySettings s;
  s.DigestMetrics = true;
  auto m = make(s, &tags);
  FakeEvent e;
  e.queryId = 9;
  e.database = "logs-2024.05";
  m->Add(e);
  auto sample = m->Second(1);
  EXPECT_EQ(value(*sample, "host.dbs.logs_?_?.tput"), 1);
  auto tag = tags.tryRecv();
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, (QueryTag{9, "db", "logs_2024_05"}));  // the tag keeps the digits
  e.database = "";
  m->Add(e);
  EXPECT_EQ(value(*m->Second(2), "host.dbs.unknown_database.tput"), 1);
  EXPECT_FALSE(tags.tryRecv());  // no tag for an unknown database
}

TEST(FamilyMetrics, CallerHosts) {
  struct Case {
    const char* origin;
    const char* metric;
  } cases[] = {{"10.0.0.1:9200", "host.callers.10_0_0_1.tput"},
               {"[fe80::1]:9200", "host.callers.fe80_1.tput"},
               {" \"web-1\" ", "host.callers.web_1.tput"}};
  for (const auto& c : cases) {
    auto m = make();
    FakeEvent e;
    e.origin = c.origin;
    m->Add(e);
    EXPECT_EQ(value(*m->Second(1), c.metric), 1) << c.origin;
  }
}

TEST(FamilyMetrics, HistogramBands) {
  auto m = make();
  FakeEvent e;
  e.duration = 100us;  // exactly the first band's bound
  m->Add(e);
  e.duration = 500ns;  // below a microsecond: no band
  m->Add(e);
  e.duration = 3s;
  m->Add(e);
  auto s = m->Second(1);
  size_t bands = 0;
  double total = 0;
  for (const auto& [name, p] : s->Points) {
    if (name.starts_with("host.totals.queries.latency.band_")) {
      ++bands;
      total += p.Value;
    }
  }
  EXPECT_EQ(bands, 13u);
  EXPECT_EQ(total, 2);
  EXPECT_EQ(value(*s, "host.totals.queries.latency.band_0000000us_0000100us.count"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.latency.band_1000000us_inf.count"), 1);
}

TEST(FamilyMetrics, ScalingMultipliesCountsAndTimes) {
  FamilySettings s;
  s.ScalingFactor = 4;  // capture-subsampling 2 with subsample-scaling
  auto m = make(s);
  FakeEvent e;
  e.duration = 1ms;
  for (int i = 0; i < 3; ++i) m->Add(e);
  auto sample = m->Second(1);
  EXPECT_EQ(value(*sample, "host.queries.q.0000000000000001.tput"), 12);
  EXPECT_EQ(value(*sample, "host.queries.q.0000000000000001.time_us"), 12000);
}

TEST(FamilyMetrics, ExplainQueriesCountButAddNoErrorsOrTags) {
  QueryTagChan tags(16);
  auto m = make({}, &tags);
  FakeEvent e;
  e.error = "boom";
  e.tags = {{"qzopts", "sampleexplain"}, {"app", "web"}};
  m->Add(e);
  auto s = m->Second(1);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000001.tput"), 1);
  EXPECT_FALSE(find(*s, "host.queries.q.0000000000000001.errors.tput"));
  EXPECT_FALSE(find(*s, "host.queries.tagged.app.web.tput"));
  EXPECT_FALSE(tags.tryRecv());
}

TEST(FamilyMetrics, TagFamiliesBeforeTheDetectorIsPrimed) {
  for (int n : {9, 10}) {
    QueryTagChan tags(4096);
    auto m = make({}, &tags);
    FakeEvent e;
    for (int i = 0; i < n; ++i) {
      e.tags = {{"App", "Web"}};
      m->Add(e);
    }
    auto s = m->Second(log::Now());
    EXPECT_EQ(value(*s, "agents.qz_es_query.tags.per_tag_totals"), n);
    EXPECT_EQ(find(*s, "agents.qz_es_query.tags.per_tag_totals")->Type, 'g');
    EXPECT_FALSE(find(*s, "agents.qz_es_query.tags.primed"));
    // Under the rate (10) the tag families are written; at it they are dropped.
    EXPECT_EQ(find(*s, "host.queries.tagged.app.web.tput") != nullptr, n < 10) << n;
    EXPECT_EQ(find(*s, "host.totals.queries.tagged.tput") != nullptr, n < 10) << n;
    auto tag = tags.tryRecv();
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, (QueryTag{1, "app", "web"}));
  }
}

TEST(FamilyMetrics, TaggingOffQueuesNothing) {
  QueryTagChan tags(16);
  FamilySettings s;
  s.TaggingOff->store(true);
  auto m = make(s, &tags);
  FakeEvent e;
  e.database = "shop";
  e.tags = {{"app", "web"}};
  m->Add(e);
  auto sample = m->Second(1);
  EXPECT_FALSE(tags.tryRecv());
  EXPECT_FALSE(find(*sample, "agents.qz_es_query.tags.per_tag_totals"));
  EXPECT_EQ(value(*sample, "host.dbs.shop.tput"), 1);
}

// Events of one family, n of them, with latencies from a fixed seed and capture times 10 us
// apart (far closer than a task's clock could tell apart).
std::vector<query::QueryEventPtr> spreadEvents(uint64_t id, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<query::QueryEventPtr> out;
  const auto start = std::chrono::sys_time<std::chrono::nanoseconds>(1700000000s);
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<FakeEvent>();
    e->queryId = id;
    e->duration = std::chrono::nanoseconds(1000 + rng() % 50000000);
    e->timestamp = start + std::chrono::microseconds(10 * i);
    out.push_back(std::move(e));
  }
  return out;
}

// The 1-based rank range a value holds among `all`.
std::pair<double, double> ranks(std::vector<double> all, double v) {
  std::sort(all.begin(), all.end());
  return {double(std::lower_bound(all.begin(), all.end(), v) - all.begin()) + 1,
          double(std::upper_bound(all.begin(), all.end(), v) - all.begin())};
}

TEST(FamilyMetrics, EveryCountedEventFeedsTheQuantiles) {
  auto m = make();
  FakeEvent e;
  e.duration = 1ms;
  m->Add(e);
  e.duration = 9ms;
  for (int i = 0; i < 50; ++i) m->Add(e);
  // A family with a single event between them still gets its p99.
  FakeEvent rare;
  rare.queryId = 2;
  rare.duration = 3ms;
  m->Add(rare);
  auto s = m->Second(1);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000001.p99_latency_us"), 9000);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000001.tput"), 51);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000002.p99_latency_us"), 3000);
}

TEST(FamilyMetrics, ARunGivesTheSameSampleAsEventsOneByOne) {
  auto events = spreadEvents(5, 1800, 11);
  auto more = spreadEvents(6, 40, 12);
  events.insert(events.end(), more.begin(), more.end());
  auto oneByOne = make(), inRuns = make();
  for (const auto& e : events) oneByOne->Add(*e);
  for (size_t i = 0; i < events.size(); i += 700)
    inRuns->AddRun({events.begin() + i, events.begin() + std::min(i + 700, events.size())});
  auto a = oneByOne->Second(1), b = inRuns->Second(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Points.size(), b->Points.size());
  for (const auto& [name, point] : a->Points) EXPECT_EQ(value(*b, std::string(name)), point.Value) << name;
  EXPECT_TRUE(find(*a, "host.queries.q.0000000000000006.p99_latency_us"));
}

TEST(FamilyMetrics, NinetyNinthPercentilesHoldTheStreamsBound) {
  auto m = make();
  auto events = spreadEvents(5, 3000, 3);
  auto other = spreadEvents(6, 1200, 4);
  events.insert(events.end(), other.begin(), other.end());
  m->AddRun(events);
  auto s = m->Second(1);
  ASSERT_TRUE(s);
  auto latencies = [&](uint64_t id) {
    std::vector<double> us;
    for (const auto& e : events)
      if (id == 0 || e->QueryID() == id) us.push_back(double(e->Duration().count()) / 1000);
    return us;
  };
  struct Family {
    const char* prefix;
    uint64_t id;
    double epsilon;
  } families[] = {{"host.queries.q.0000000000000005", 5, 0.01},
                  {"host.queries.q.0000000000000006", 6, 0.01},
                  {"host.totals.queries", 0, 0.001}};
  for (const auto& f : families) {
    auto all = latencies(f.id);
    auto [first, last] = ranks(all, value(*s, std::string(f.prefix) + ".p99_latency_us"));
    const double n = double(all.size()), target = 0.99 * n;
    EXPECT_LE(first, target + f.epsilon * n + 1) << f.prefix;
    EXPECT_GE(last, target - f.epsilon * n - 1) << f.prefix;
  }
}

TEST(FamilyMetrics, QueryFamiliesAreCappedLeastRecentFirst) {
  FamilySettings settings;
  settings.MaxQueryFamilies = 3;
  auto m = make(settings);
  FakeEvent e;
  for (uint64_t id : {1, 2, 3, 1, 4}) {  // 2 is the least recently active when 4 comes
    e.queryId = id;
    m->Add(e);
  }
  EXPECT_EQ(m->ActionFamilies(), 3u);
  EXPECT_EQ(m->FamiliesEvicted(), 1u);
  auto s = m->Second(1);
  ASSERT_TRUE(s);
  EXPECT_FALSE(find(*s, "host.queries.q.0000000000000002.tput"));
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000001.tput"), 2);
  EXPECT_EQ(value(*s, "host.queries.q.0000000000000004.tput"), 1);
  EXPECT_EQ(value(*s, "host.totals.queries.tput"), 5);  // the totals keep every event
  EXPECT_EQ(value(*s, "agents.qz_es_query.queries.families_evicted"), 1);
  EXPECT_EQ(find(*s, "agents.qz_es_query.queries.families_evicted")->Type, 'd');
}

}  // namespace
}  // namespace qz::metrics
