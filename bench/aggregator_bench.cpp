// Cost of sending a typical second of telemetry to the aggregator: samples of 60 to 80 points,
// encoded as binary frames and written by the stream sender to a Unix socket whose reader
// discards, a queue's worth at once (waiting samples share writes) and spaced out (a write each),
// against the bare writes of the same frames to the same socket, one per frame, and the encoders
// alone. Items are samples, "points" counts observations; all rates are per CPU second of
// the sending thread.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/aggregator_client.h"
#include "telemetry/aggregator_encoding.h"
#include "telemetry/aggregator_senders.h"

namespace {

using namespace qz::telemetry;
using namespace qz::telemetry::aggregator;

constexpr int kBatch = 400;  // one sample queue's worth

// Points named like the statistics tasks' metrics.
Sample Typical(int points, uint32_t ts) {
  Sample s{1234567, ts, {}};
  for (int i = 0; i < points; ++i)
    s.Add("agents.qz_es_query.sniffer.metric_" + std::to_string(i) + (i % 3 ? ".count" : ".total"), i * 1.25,
          i % 3 ? 'c' : 'd');
  return s;
}

// A Unix stream socket whose reader thread reads and discards everything.
class DiscardingAggregator {
 public:
  DiscardingAggregator() {
    char tmpl[] = "/tmp/qz-aggr-bench.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ipc.gob";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd_, 4) < 0) std::abort();
    reader_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char sink[1 << 16];
        while (::read(c, sink, sizeof sink) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~DiscardingAggregator() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    reader_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_;
  std::thread reader_;
};

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A sampler thread builds the samples and queues them, as the statistics tasks do; the sender
// runs on the benchmark thread, and its own CPU time is the time reported (manual time), so the
// figures are samples and points per CPU second of the sender. Arguments: points per sample, and
// microseconds between samples: with a pause, as in a quiet second, the sender finds the queue
// empty after each one, waits for the next and writes every sample on its own.
void BM_StreamSenderUnix(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const auto pause = std::chrono::microseconds(state.range(1));
  DiscardingAggregator aggr;
  auto client = UnixClient(aggr.path());
  const Sample base = Typical(points, 1);
  for (auto _ : state) {
    SampleChan samples(kSampleQueueCapacity);
    std::thread sampler([&] {
      for (int i = 0; i < kBatch; ++i) {
        samples.send(base);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      samples.close();
    });
    double start = ThreadCpuSeconds();
    sendGobsToAggregatorStream(*client, samples, "qz-es-query", nullptr);
    state.SetIterationTime(ThreadCpuSeconds() - start);
    sampler.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["points"] =
      benchmark::Counter(double(state.iterations()) * kBatch * (points + 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamSenderUnix)->Args({60, 0})->Args({80, 0})->Args({80, 200})->UseManualTime();

// The floor: the same frames, encoded beforehand, written to the same kind of socket.
void BM_BareWritesUnix(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  DiscardingAggregator aggr;
  auto client = UnixClient(aggr.path());
  Sample s = Typical(points, 1);
  AddMetricsSentPoint(s, "qz-es-query");
  std::vector<Observation> obs;
  MakeObservations(s, obs, BinaryNameOk);
  std::vector<std::vector<uint8_t>> frames;
  for (std::span<const Observation> rest(obs); !rest.empty();) {
    std::vector<uint8_t> buf(kStreamBufferSize);
    Frame f = encodeObservationsBinbuf(rest, buf);
    buf.resize(f.size);
    frames.push_back(std::move(buf));
    rest = rest.subspan(f.records);
  }
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      for (const auto& f : frames) client->Write(f);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareWritesUnix)->Arg(60)->Arg(80);

void BM_EncodeBinary(benchmark::State& state) {
  Sample s = Typical(static_cast<int>(state.range(0)), 1);
  std::vector<Observation> obs;
  std::vector<uint8_t> buf(kStreamBufferSize);
  for (auto _ : state) {
    MakeObservations(s, obs, BinaryNameOk);
    for (std::span<const Observation> rest(obs); !rest.empty();) {
      Frame f = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(f.records);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeBinary)->Arg(80);

// The senders' way: the frames read straight from the sample, with the metrics-sent point.
void BM_EncodeBinaryFromSample(benchmark::State& state) {
  Sample s = Typical(static_cast<int>(state.range(0)), 1);
  const std::string sent = MetricsSentName("qz-es-query");
  std::vector<uint8_t> buf(kStreamBufferSize);
  for (auto _ : state) {
    SampleObservations obs(s, BinaryNameOk, sent);
    while (obs.Front()) {
      encodeObservationsBinbuf(obs, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeBinaryFromSample)->Arg(80);

void BM_EncodePlain(benchmark::State& state) {
  Sample s = Typical(static_cast<int>(state.range(0)), 1);
  std::vector<Observation> obs;
  std::string buf;
  buf.reserve(kPlainBufferSize);
  for (auto _ : state) {
    MakeObservations(s, obs, PlainNameOk);
    for (const Observation& o : obs) {
      encodeObservation(o, buf);
      if (buf.size() >= kPacketBufferSize) buf.clear();
      else buf.push_back('\n');
    }
    buf.clear();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePlain)->Arg(80);

// Producer side: building a typical sample and copying it onto the queue (both freed at the end
// of the iteration), against the same points in a map keyed by name holding name-carrying
// records, the representation a sample had before, as the baseline of the same run.
void BM_BuildSample(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Sample s = Typical(points, 1);
    Sample queued = s;
    benchmark::DoNotOptimize(queued.Points.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSample)->Arg(80);

void BM_BuildSampleMapBaseline(benchmark::State& state) {
  struct Record {
    std::string Name;
    double Value;
    char Type;
  };
  const int points = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::map<std::string, Record> s;
    for (int i = 0; i < points; ++i) {
      std::string name = "agents.qz_es_query.sniffer.metric_" + std::to_string(i) + (i % 3 ? ".count" : ".total");
      auto key = name;
      s.insert_or_assign(std::move(key), Record{std::move(name), i * 1.25, i % 3 ? 'c' : 'd'});
    }
    auto queued = s;
    benchmark::DoNotOptimize(queued.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSampleMapBaseline)->Arg(80);

}  // namespace

BENCHMARK_MAIN();
