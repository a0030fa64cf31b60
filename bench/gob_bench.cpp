// Speed of the record stream to the metrics agent: encoding a typical QuerySample (a 200-byte
// query text) and decoding MetricAgentData, each beside the JSON form of the same record with
// nlohmann/json as the baseline of the same run. Run with --benchmark_repetitions=9 and read the
// medians.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "api/records.h"
#include "telemetry/channel_records.h"
#include "telemetry/gob.h"

namespace {

using namespace qz::telemetry;

qz::api::QuerySample Typical() {
  qz::api::QuerySample s;
  s.Query = 0x1234567890abcdef;
  s.Database = "products";
  s.User = "app_user";
  s.Origin = "10.1.2.3:53122";
  s.ApplicationName = "catalog-service";
  s.Host = 987654;
  s.Ts = 1765800000;
  s.Latency = 0.0123;
  s.Text = std::string(200, 'q');
  s.FailedRules = {{"full-scan", "no index used"}};
  s.ConnectionId = "10.1.2.3:53122-42";
  return s;
}

void BM_EncodeQuerySample(benchmark::State& state) {
  auto sample = Typical();
  gob::Encoder enc;
  size_t bytes = enc.Encode(sample)->size();
  for (auto _ : state) {
    auto out = enc.Encode(sample);
    benchmark::DoNotOptimize(out->data());
    bytes = out->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeQuerySample);

void BM_EncodeQuerySampleJson(benchmark::State& state) {
  auto sample = Typical();
  for (auto _ : state) {
    qz::api::Json j = sample;
    auto text = qz::api::Encode(j);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeQuerySampleJson);

// A source that serves one stream's descriptions and first value, then the value message of the
// same record without end, as a peer that keeps sending.
struct Endless {
  std::string head, value;
  size_t pos = 0;
  bool inHead = true;
  qz::runtime::Result<size_t> operator()(char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      const std::string& src = inHead ? head : value;
      size_t k = std::min(n - done, src.size() - pos);
      std::memcpy(buf + done, src.data() + pos, k);
      done += k;
      pos += k;
      if (pos == src.size()) pos = 0, inHead = false;
    }
    return done;
  }
};

const MetricAgentData kData{1, "server_version", "8.11.1"};

void BM_DecodeMetricAgentData(benchmark::State& state) {
  gob::Encoder enc;
  Endless src{std::string(*enc.Encode(kData)), std::string(*enc.Encode(kData))};
  gob::Decoder dec(std::ref(src));
  MetricAgentData rec;
  for (auto _ : state) {
    if (dec.Decode(rec)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rec.Value.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMetricAgentData);

void BM_DecodeMetricAgentDataJson(benchmark::State& state) {
  std::string text = nlohmann::json{{"Type", kData.Type}, {"Name", kData.Name}, {"Value", kData.Value}}.dump();
  MetricAgentData rec;
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    rec.Type = j["Type"].get<uint8_t>();
    rec.Name = j["Name"].get<std::string>();
    rec.Value = j["Value"].get<std::string>();
    benchmark::DoNotOptimize(rec.Value.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMetricAgentDataJson);

}  // namespace

BENCHMARK_MAIN();
