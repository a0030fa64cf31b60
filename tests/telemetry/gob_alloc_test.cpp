// Once an encoder has described its types and sized its buffer, encoding a record allocates
// nothing; neither does decoding into a record that is reused. Global operator new is replaced in
// this binary to count every allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/alloc_counter.h"
#include "telemetry/channel_records.h"
#include "telemetry/gob.h"

namespace qz::telemetry {
namespace {

api::QuerySample Sample(uint64_t i) {
  api::QuerySample s;
  s.Query = i;
  s.Database = "products";
  s.Origin = "10.1.2.3:53122";
  s.Host = 987654;
  s.Ts = 1765800000;
  s.Latency = 0.0123 * static_cast<double>(i);
  s.Text = std::string(200, 'q');
  s.FailedRules = {{"full-scan", "no index used"}};
  s.ExplainError = api::ExplainError{1, "E", "m"};
  s.Internal = {{"k", "v"}};
  return s;
}

TEST(GobAllocations, EncodingARecord) {
  uint64_t start = alloc_counter::ProcessAllocations();
  gob::Encoder enc;
  ASSERT_TRUE(enc.Encode(Sample(0)).has_value());
  EXPECT_GT(alloc_counter::ProcessAllocations() - start, 0u);  // the counting works: describing types allocates
  std::vector<api::QuerySample> samples;
  for (uint64_t i = 1; i <= 100; ++i) samples.push_back(Sample(i));
  uint64_t before = alloc_counter::ProcessAllocations();
  size_t bytes = 0;
  for (const auto& s : samples) {
    auto out = enc.Encode(s);
    ASSERT_TRUE(out.has_value());
    bytes += out->size();
  }
  EXPECT_EQ(alloc_counter::ProcessAllocations() - before, 0u);
  EXPECT_GT(bytes, 100u * 200u);
}

TEST(GobAllocations, DecodingIntoAReusedRecord) {
  gob::Encoder enc;
  std::string stream;
  for (int i = 0; i < 101; ++i)
    stream += *enc.Encode(MetricAgentData{1, "a name past the short-string size", "8.11.1"});
  gob::Decoder dec(gob::BytesSource(stream));
  MetricAgentData rec;
  ASSERT_FALSE(dec.Decode(rec));
  uint64_t before = alloc_counter::ProcessAllocations();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(dec.Decode(rec));
  EXPECT_EQ(alloc_counter::ProcessAllocations() - before, 0u);
  EXPECT_EQ(rec.Value, "8.11.1");
}

}  // namespace
}  // namespace qz::telemetry
