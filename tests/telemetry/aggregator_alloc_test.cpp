// Proves that the binary encoder allocates nothing per observation once its buffer exists: the
// encoder itself allocates nothing, and the stream sender's allocations per sample do not grow
// with the number of points. Every global operator new of the calling thread is counted.
#include <gtest/gtest.h>

#include <vector>

#include "aggregator_test_util.h"
#include "runtime/task.h"
#include "support/alloc_counter.h"
#include "telemetry/aggregator_encoding.h"
#include "telemetry/aggregator_senders.h"

namespace qz::telemetry::aggregator {
namespace {

// Counts the allocations of `f` on this thread.
template <class F>
long Allocations(F f) {
  const uint64_t before = alloc_counter::ThreadAllocations();
  f();
  return static_cast<long>(alloc_counter::ThreadAllocations() - before);
}

Sample Typical(int points, uint32_t ts) {
  Sample s{42, ts, {}};
  for (int i = 0; i < points; ++i) s.Add("agents.qz_es_query.sniffer.metric_" + std::to_string(i), i * 0.5, 'g');
  return s;
}

TEST(BinaryEncoderAllocations, NoneForFramesOrObservationLists) {
  Sample s = Typical(80, 1);
  std::vector<Observation> obs;
  MakeObservations(s, obs, BinaryNameOk);  // the list gets its capacity once
  std::vector<uint8_t> buf(kStreamBufferSize);
  const std::string sent = MetricsSentName("qz-es-query");
  size_t records = 0;
  EXPECT_EQ(Allocations([&] {
              for (int round = 0; round < 100; ++round) {
                MakeObservations(s, obs, BinaryNameOk);
                std::span<const Observation> rest(obs);
                while (!rest.empty()) {
                  Frame f = encodeObservationsBinbuf(rest, buf);
                  records += f.records;
                  rest = rest.subspan(f.records);
                }
                // The senders' way: straight from the sample, with the metrics-sent point.
                SampleObservations in(s, BinaryNameOk, sent);
                while (in.Front()) records += encodeObservationsBinbuf(in, buf).records;
              }
            }),
            0);
  EXPECT_EQ(records, 100u * (80 + 81));
}

// Through the stream sender to a real socket: a sample costs no allocation at all, however many
// points it has (the metrics-sent point is not stored into it); what is counted is the sender's
// own setup, the same for both runs.
TEST(BinaryEncoderAllocations, StreamSenderCostPerSampleDoesNotGrowWithPoints) {
  qz::testing::TempDir dir;
  testing::UnixListener aggr(dir / "ipc.gob");
  runtime::Task reader("reader", [&] {
    for (int n = 0; n < 2; ++n) {
      int fd = aggr.Accept();
      char sink[65536];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  });
  auto run = [&](int points) {
    constexpr int kSamples = 200;
    SampleChan samples(kSamples);
    for (int i = 0; i < kSamples; ++i) samples.send(Typical(points, i));
    samples.close();
    auto client = UnixClient(aggr.path());
    const uint8_t none = 0;
    client->Write({&none, 0});  // connect before counting
    long n = Allocations([&] { sendGobsToAggregatorStream(*client, samples, "qz-es-query", nullptr); });
    client->Close();
    return n;
  };
  long few = run(8), many = run(80);
  EXPECT_EQ(many, few) << "allocations for 200 samples of 80 points vs 8 points";
  EXPECT_GT(few, 0) << "the sender's setup is counted";
  EXPECT_LT(many, 200) << "less than one per sample";
  reader.join();
}

}  // namespace
}  // namespace qz::telemetry::aggregator
