// The query pipeline's cost: the family metrics of one second over many distinct query families
// (the CPU to build the sample and the memory the families hold), and the whole pipeline
// (fan-out, family metrics, sampling with its filters and digest queue, tags) in events per CPU
// second. Prints the median of several rounds.
//
//   pipeline_bench [families|shapes|quantiles|pipeline]   (all when no argument is given)
//
// Memory is counted, not sampled from the resident set: every allocation of this program goes
// through the counting operator new below, so the bytes the families hold are the live bytes
// added while building them (the allocator's own block sizes included).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "pipeline/fan_out.h"
#include "pipeline/sample_metrics.h"
#include "pipeline/sample_stats.h"
#include "support/fake_event.h"

namespace {
std::atomic<int64_t> liveBytes{0}, peakBytes{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  int64_t live = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                 static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = peakBytes.load(std::memory_order_relaxed); live > peak;)
    if (peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) break;
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

using namespace qz;
using namespace std::chrono_literals;
using qz::testing::FakeEvent;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::shared_ptr<FakeEvent>> events(size_t n, size_t families) {
  std::vector<std::shared_ptr<FakeEvent>> out;
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<FakeEvent>();
    e->queryId = 0x9e3779b97f4a7c15ULL * (i % families + 1);
    e->duration = std::chrono::microseconds(100 + i % 5000);
    e->database = "logs-" + std::to_string(i % 20);
    e->user = "user" + std::to_string(i % 10);
    e->origin = "10.0.0." + std::to_string(i % 50) + ":5" + std::to_string(i % 1000);
    e->verb = i % 3 ? "POST _search" : "POST _bulk";
    e->action = i % 3 ? "query" : "execute";
    e->digest = "POST /logs-?/_search {\"query\":{\"match\":{\"f" + std::to_string(i % families) + "\":\"?\"}}}";
    e->text = e->digest;
    e->sentRows = i % 7;
    out.push_back(std::move(e));
  }
  return out;
}

// One second over `families` distinct query ids: the cost of Second() and the memory held, both
// as counted live bytes and as the resident-set growth (after giving freed pages back).
void familyMetrics(size_t families) {
  std::vector<double> cpu, counted, resident;
  for (int round = 0; round < 7; ++round) {
    auto input = events(families, families);
    malloc_trim(0);
    const int64_t liveBefore = liveBytes.load();
    const double rssBefore = residentBytes();
    metrics::FamilySettings settings;
    settings.MaxQueryFamilies = families;  // all of them kept
    auto m = std::move(*metrics::FamilyMetrics::New(settings, nullptr, nullptr));
    for (const auto& e : input) m->Add(*e);
    counted.push_back(static_cast<double>(liveBytes.load() - liveBefore) / static_cast<double>(families));
    resident.push_back((residentBytes() - rssBefore) / static_cast<double>(families));
    double start = cpuSeconds();
    auto sample = m->Second(1700000000);
    cpu.push_back(cpuSeconds() - start);
    if (!sample || sample->Points.size() < families) std::printf("unexpected sample\n");
  }
  std::printf(
      "family metrics, %zu families: per-second sample %.1f ms CPU; families hold %.0f bytes each "
      "counted, %.0f bytes each resident (medians of 7)\n",
      families, median(cpu) * 1000, median(counted), median(resident));
}

// A stream of distinct query shapes, 100,000 new ones a second for `seconds` seconds (none seen
// twice, as with literal values the digest does not catch): the peak of the bytes the family
// metrics hold, with the family cap at `cap`.
void shapes(size_t seconds, uint64_t cap) {
  constexpr size_t kPerSecond = 100000;
  metrics::FamilySettings settings;
  settings.MaxQueryFamilies = cap;
  auto input = events(kPerSecond, kPerSecond);
  malloc_trim(0);
  const int64_t before = liveBytes.load();
  peakBytes.store(before);
  auto m = std::move(*metrics::FamilyMetrics::New(settings, nullptr, nullptr));
  double cpu = 0;
  for (size_t second = 0; second < seconds; ++second) {
    for (size_t i = 0; i < kPerSecond; ++i) {
      input[i]->queryId = 0x9e3779b97f4a7c15ULL * (second * kPerSecond + i + 1);
      m->Add(*input[i]);
    }
    double start = cpuSeconds();
    m->Second(static_cast<log::Ts>(1700000000 + second));
    cpu = std::max(cpu, cpuSeconds() - start);
  }
  std::printf(
      "%zu distinct shapes, family cap %llu: %zu query families kept, %llu dropped, peak %.1f MB held by "
      "the family metrics, slowest second's sample %.1f ms CPU\n",
      seconds * kPerSecond, static_cast<unsigned long long>(cap), m->ActionFamilies(),
      static_cast<unsigned long long>(m->FamiliesEvicted()), double(peakBytes.load() - before) / 1e6, cpu * 1000);
}

// The cost of feeding the quantile streams: nanoseconds per value inserted, the stream's merges
// and compressions included, and one query a second as the family metrics ask.
void quantiles() {
  for (double epsilon : {0.01, 0.001}) {
    std::vector<double> perValue;
    for (int round = 0; round < 5; ++round) {
      auto s = metrics::Stream::NewTargeted({0.99});
      s.SetEpsilon(epsilon);
      uint64_t x = 88172645463325252ULL;
      constexpr size_t kValues = 2000000, kPerSecond = 20000;
      double start = cpuSeconds(), sink = 0;
      for (size_t i = 0; i < kValues; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s.Insert(static_cast<double>(100000 + x % 50000000));
        if ((i + 1) % kPerSecond == 0) {
          sink += s.Query(0.99);
          s.Reset();
        }
      }
      perValue.push_back((cpuSeconds() - start) / kValues * 1e9);
      if (sink < 0) std::printf("?");
    }
    std::printf("quantile stream, epsilon %g: %.1f ns CPU per value inserted (median of 5)\n", epsilon,
                median(perValue));
  }
}

// Every task of the pipeline on its own thread, as the driver runs them, fed as fast as possible.
void wholePipeline(size_t n, size_t families) {
  std::vector<double> rates;
  auto input = events(n, families);
  for (int round = 0; round < 5; ++round) {
    auto in = std::make_shared<query::QueryEventChan>(1024);
    auto fan = pipeline::FanOut(in, 1024, 2, 0);  // both consumers see every event
    telemetry::SampleChan samples(400);
    runtime::Chan<runtime::Tick> seconds(1), minutes(1);
    metrics::QueryTagChan tags(4096);
    pipeline::QuerySampleChan querySamples(102);
    pipeline::SampleDigestStateChan states(500);
    health::checkin::Table checkins;
    auto checkin = checkins.StartWithTimeout("SampleMetrics", 0ns);
    metrics::FamilySettings family;
    pipeline::SamplingSettings sampling;
    auto ticker = runtime::Ticker::New(1s, -1ns, std::make_shared<runtime::Chan<runtime::Tick>>(0));
    auto queue = *pipeline::DigestQueue::NewDigestQueue(
        500, 20000, 0, [](const auto&) { return runtime::Error(); }, ticker->Subscribe("DigestQueue"), checkins);
    std::thread drainTags([&] {
      while (tags.recv()) {
      }
    });
    std::thread drainSamples([&] {
      while (querySamples.recv()) {
      }
    });
    std::thread drainStates([&] {
      while (states.recv()) {
      }
    });
    std::thread metricsTask([&] {
      pipeline::SampleMetrics(*fan.Outputs[0], samples, seconds, minutes, nullptr, &tags, nullptr, *checkin, family);
    });
    std::thread samplingTask(
        [&] { pipeline::SampleStats(*fan.Outputs[1], *queue, &querySamples, &states, false, sampling); });
    double start = cpuSeconds();
    for (const auto& e : input) in->send(e);
    in->close();
    samplingTask.join();
    metricsTask.join();
    double used = cpuSeconds() - start;
    rates.push_back(static_cast<double>(n) / used);
    tags.close();
    querySamples.close();
    states.close();
    drainTags.join();
    drainSamples.join();
    drainStates.join();
    queue->Close();
    ticker->Stop();
  }
  std::printf("whole pipeline, %zu events over %zu families: %.0f events per CPU second (median of 5)\n", n, families,
              median(rates));
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : "";
  if (!*only || !std::strcmp(only, "families")) familyMetrics(100000);
  if (!*only || !std::strcmp(only, "shapes")) {
    shapes(4, metrics::kDefaultMaxQueryFamilies);
    shapes(4, 400000);  // as good as no cap
  }
  if (!*only || !std::strcmp(only, "quantiles")) quantiles();
  if (!*only || !std::strcmp(only, "pipeline")) wholePipeline(1000000, 10000);
}
