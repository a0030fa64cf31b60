#include "pipeline/sample_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/query_log.h"
#include "metrics/rate_detector.h"
#include "support/fake_event.h"
#include "support/processes.h"

namespace qz::pipeline {
namespace {

using qz::testing::FakeEvent;
using namespace std::chrono_literals;

// Runs SampleStats over the given events (then closes them) with a digest queue whose API
// records nothing and never sees a tick, and returns the states it reported.
struct SamplingRun {
  SamplingSettings settings;
  std::shared_ptr<QuerySampleChan> samples = std::make_shared<QuerySampleChan>(102);
  std::vector<uint8_t> states;

  void operator()(const std::vector<std::shared_ptr<FakeEvent>>& events) {
    query::QueryEventChan in(events.size() + 1);
    for (const auto& e : events) in.send(e);
    in.close();
    auto ticker = runtime::Ticker::New(1s, -1ns, std::make_shared<runtime::Chan<runtime::Tick>>(0));
    health::checkin::Table checkins;
    auto queue = *DigestQueue::NewDigestQueue(
        500, 20000, 0, [](const auto&) { return runtime::Error(); }, ticker->Subscribe("DigestQueue"), checkins);
    SampleDigestStateChan stateChan(1000);
    SampleStats(in, *queue, samples.get(), &stateChan, false, settings);
    stateChan.close();
    while (auto s = stateChan.recv()) states.push_back(*s);
    ticker->Stop();
  }
};

std::shared_ptr<FakeEvent> event(uint64_t id) {
  auto e = std::make_shared<FakeEvent>();
  e->queryId = id;
  e->duration = 5ms;
  e->text = "GET /logs/_search";
  e->digest = "GET /logs/_search";
  return e;
}

TEST(SampleStats, DigestsAreQueuedOnceAndSamplesReportedByVerdict) {
  SamplingRun run;
  auto a = event(1);
  auto own = event(2);
  own->applicationName = "KTX";  // the product's own queries: dropped before the filters
  auto failed = event(3);
  failed->error = "index_not_found_exception";
  failed->database = "logs";
  failed->user = "alice";
  failed->origin = "10.0.0.9:51000";
  run({a, a, own, failed});
  // a: digest queued (6), new family sampled (0); a again: already known and considered this
  // second: dropped by the drop-unsampled filter (5); own: digest queued, dropped (5);
  // failed: digest, important (3), sent (0).
  EXPECT_EQ(run.states, (std::vector<uint8_t>{6, 0, 5, 6, 5, 6, 3, 0}));
  auto first = run.samples->tryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Query, 1u);
  auto s = run.samples->tryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Query, 3u);
  EXPECT_EQ((*s)->SampleError, "index_not_found_exception");
  EXPECT_EQ((*s)->Database, "logs");
  EXPECT_EQ((*s)->User, "alice");
  EXPECT_EQ((*s)->Origin, "10.0.0.9:51000");
  EXPECT_DOUBLE_EQ((*s)->Latency, 0.005);
  EXPECT_EQ((*s)->Text, "GET /logs/_search");
  EXPECT_FALSE((*s)->Truncated);
}

TEST(SampleStats, TextLimitsDependOnImportance) {
  SamplingRun run;
  auto plain = event(10);
  plain->text = std::string(5000, 'x');
  auto important = event(11);
  important->text = std::string(5000, 'y');
  important->warnings = 1;
  run({plain, important});
  auto a = run.samples->tryRecv();
  auto b = run.samples->tryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Text.size(), 4096u);
  EXPECT_TRUE((*a)->Truncated);
  EXPECT_EQ((*b)->Text.size(), 5000u);
  EXPECT_FALSE((*b)->Truncated);
}

TEST(SampleStats, FullSampleQueueCountsAFailedSend) {
  SamplingRun run;
  run.samples = std::make_shared<QuerySampleChan>(1);
  run({event(20), event(21)});
  EXPECT_EQ(run.states, (std::vector<uint8_t>{6, 0, 6, 1}));
}

TEST(SampleStats, QueryLogIsCsvThatPythonReadsBack) {
  qz::testing::TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  auto queryLog = log::QueryLog::Open(path, 4096);
  ASSERT_TRUE(queryLog) << queryLog.error().text();
  std::shared_ptr<log::QueryLog> shared = std::move(*queryLog);
  log::SetQueryLog(shared);
  SamplingRun run;
  auto e = event(0xabc);
  e->digest = "POST /idx/_search {\"query\":?}";
  static const char kText[] = "POST /idx/_search\n{\"q\": \"a,b \\\"c\\\"\"}\x01\xff";
  e->text = std::string(kText, sizeof kText - 1);  // a comma, quotes, a line end and non-UTF-8 bytes
  run({e});
  log::SetQueryLog(nullptr);
  ASSERT_FALSE(shared->Flush());
  // Python's csv module reads the record back field by field (bytes as latin-1 to keep them).
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],encoding='latin-1',newline='')))\n"
      "assert len(rows)==1, rows\n"
      "print(len(rows[0]))\n"
      "print(rows[0][1])\n"
      "print(rows[0][2])\n"
      "print(rows[0][3].encode('latin-1').hex())\n";
  FILE* p = popen(("/usr/bin/python3 - " + path + " <<'EOF'\n" + script + "EOF\n").c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  std::string hex;
  for (unsigned char c : e->text) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(out, "4\n" + std::to_string(0xabc) + "\n" + e->digest + "\n" + hex + "\n");
}

TEST(TrackSamplesDigests, CountsStatesAndReportsEachSecond) {
  SampleDigestStateChan states(16);
  runtime::Chan<runtime::Tick> ticks(1);
  telemetry::SampleChan samples(4);
  SamplingSettings settings;
  settings.HostId = 5;
  std::thread task([&] { TrackSamplesDigests(states, ticks, samples, settings); });
  for (uint8_t code : {0, 6, 6, 7, 9, 3}) states.send(code);
  // States and ticks are taken in any order: tick once the states were all taken.
  for (int i = 0; i < 10000 && states.size() > 0; ++i) std::this_thread::sleep_for(1ms);
  ticks.send(runtime::Tick(1700000000s));
  auto s = samples.recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 5u);
  EXPECT_EQ(s->Timestamp, 1700000000u);
  auto at = [&](const std::string& name) { return s->Points.at("agents.qz_es_query." + name); };
  EXPECT_EQ(at("samples_sent.tput").Value, 1);
  EXPECT_EQ(at("samples_sent.tput").Type, 'd');
  EXPECT_EQ(at("digests_sent.tput").Value, 2);
  EXPECT_EQ(at("digests_discarded.tput").Value, 1);
  EXPECT_EQ(at("samples_important.tput").Value, 1);
  EXPECT_EQ(at("samples_dropped.tput").Value, 0);
  EXPECT_EQ(at("digests.avg_tput").Type, 'g');
  EXPECT_EQ(s->Points.size(), 9u);  // 8 counters and the average; no high rate
  states.close();
  task.join();
}

// A flood of new digests, steady over several 90-second buckets, is reported as a high rate once
// the detector confirms it; until then the average is held below the threshold.
TEST(TrackSamplesDigests, ASteadyFloodOfDigestsIsReportedAsAHighRate) {
  SampleDigestStateChan states(64);
  runtime::Chan<runtime::Tick> ticks(1);
  telemetry::SampleChan samples(4);
  std::atomic<int64_t> now{1700000000};
  SamplingSettings settings;
  settings.MaxAvgDigestRate = 10;
  settings.Clock = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };
  std::thread task([&] { TrackSamplesDigests(states, ticks, samples, settings); });

  // One bucket after another, 50 digests sent in one second of each: 50 a second, above 10.
  auto bucket = [&] {
    now += metrics::Detector::kBucketWidth;
    for (int i = 0; i < 50; ++i) states.send(kDigestSent);
    for (int i = 0; i < 10000 && states.size() > 0; ++i) std::this_thread::sleep_for(1ms);
    ticks.send(runtime::Tick(std::chrono::seconds(now.load())));
    auto s = samples.recv();
    EXPECT_TRUE(s);
    return s ? *s : telemetry::Sample{};
  };
  const std::string avg = "agents.qz_es_query.digests.avg_tput", high = "agents.qz_es_query.digests.high_rate";
  auto first = bucket();
  EXPECT_FALSE(first.Points.contains(high));
  int buckets = 1;
  telemetry::Sample s;
  for (; buckets < 10; ++buckets) {
    s = bucket();
    if (s.Points.contains(high)) break;
    EXPECT_LT(s.Points.at(avg).Value, settings.MaxAvgDigestRate) << "bucket " << buckets;
  }
  ASSERT_TRUE(s.Points.contains(high)) << "no high rate after " << buckets << " buckets";
  EXPECT_GE(buckets, 3);
  EXPECT_EQ(s.Points.at(high).Value, 1);
  EXPECT_EQ(s.Points.at(high).Type, 'g');
  EXPECT_EQ(s.Points.at(avg).Value, 50);
  states.close();
  task.join();
}

}  // namespace
}  // namespace qz::pipeline
