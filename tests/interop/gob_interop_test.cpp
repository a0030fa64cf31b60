// The record codec against Go's encoding/gob, the format's reference implementation: the peer
// program in tests/interop/gob encodes the same records (the C++ bytes must equal its bytes,
// type descriptions included), decodes what the C++ encoder writes, and writes golden streams with
// things the C++ side never sends (interface values, fields it does not know, arrays, complex
// numbers) for the C++ decoder to read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/files.h"
#include "support/query_samples.h"
#include "telemetry/channel_records.h"
#include "telemetry/gob.h"

namespace qz::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using qz::testing::ReadFile;

class GobPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QZ_GOB_PEER)) << "the Go peer is built with the test: " << QZ_GOB_PEER;
  }

  // Runs the peer with `args`, `input` on its standard input; returns its standard output.
  std::string Peer(const std::string& args, const std::string& input) {
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    std::string cmd = std::string(QZ_GOB_PEER) + " " + args + " <" + (dir_ / "in").string() + " >" +
                      (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << args << ": " << ReadFile(dir_ / "err");
    return ReadFile(dir_ / "out");
  }

  const qz::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// A record as the peer's JSON shows it (field names as keys, bytes in Base64). For the peer's
// input an empty map is null: Go sends an empty but allocated map, and the C++ side has no such
// thing.
json ToJson(const api::QuerySample& s, bool input) {
  json j = json::object();
  j["Query"] = s.Query;
  j["Database"] = s.Database;
  j["User"] = s.User;
  j["Origin"] = s.Origin;
  j["ApplicationName"] = s.ApplicationName;
  j["Host"] = s.Host;
  j["Ts"] = s.Ts;
  j["Latency"] = s.Latency;
  j["Text"] = api::Base64(s.Text);
  j["Truncated"] = s.Truncated;
  j["SampleError"] = s.SampleError;
  j["SampleWarnings"] = s.SampleWarnings;
  j["Plan"] = nullptr;
  j["FailedRules"] = json::array();
  for (const auto& r : s.FailedRules) j["FailedRules"].push_back({{"Id", r.Id}, {"Message", r.Message}});
  j["ExplainError"] = nullptr;
  if (s.ExplainError)
    j["ExplainError"] = {
        {"Code", s.ExplainError->Code}, {"CodeStr", s.ExplainError->CodeStr}, {"Message", s.ExplainError->Message}};
  j["ConnectionId"] = s.ConnectionId;
  j["Internal"] = json::object();
  for (const auto& [k, v] : s.Internal) j["Internal"][k] = api::Base64(v);
  if (input && s.Internal.empty()) j["Internal"] = nullptr;
  j["TextEmptyReason"] = s.TextEmptyReason;
  return j;
}

json ToJson(const MetricAgentData& d, bool) { return {{"Type", d.Type}, {"Name", d.Name}, {"Value", d.Value}}; }

template <class R>
std::string JsonLines(const std::vector<R>& rs) {
  std::string s;
  for (const auto& r : rs) s += ToJson(r, true).dump() + "\n";
  return s;
}

template <class R>
std::string EncodeAll(const std::vector<R>& rs) {
  gob::Encoder enc;
  std::string s;
  for (const auto& r : rs) {
    auto out = enc.Encode(r);
    EXPECT_TRUE(out.has_value());
    if (out) s += *out;
  }
  return s;
}

// Decodes every record of the stream; the stream must end cleanly after them.
template <class R>
std::vector<R> DecodeAll(const std::string& stream) {
  gob::Decoder dec(gob::BytesSource(stream));
  std::vector<R> rs;
  for (;;) {
    R r;
    auto err = dec.Decode(r);
    if (err == gob::ErrEOF()) return rs;
    EXPECT_FALSE(err) << err.text();
    if (err) return rs;
    rs.push_back(std::move(r));
  }
}

template <class R>
void ExpectSameRecords(const std::vector<R>& got, const std::vector<R>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ToJson(got[i], false), ToJson(want[i], false)) << "record " << i;
}

// The values the peer's own full sample holds.
api::QuerySample Full() { return testing::FullQuerySample(); }

api::QuerySample Second() {
  api::QuerySample s;
  s.Query = 2;
  s.Text = "\xff";
  s.ExplainError = api::ExplainError{};
  return s;
}

api::QuerySample Extremes() {
  api::QuerySample s;
  s.Query = UINT64_MAX;
  s.Host = uint64_t{1} << 63;
  s.Ts = UINT32_MAX;
  s.Latency = -1e300;
  s.Text = std::string(200, 'q') + std::string("\0\x80\xfe", 3);
  s.SampleWarnings = UINT32_MAX;
  s.FailedRules = {{}, {"", "only message"}};
  s.ExplainError = api::ExplainError{INT32_MIN, "", "ünïcødé"};
  s.User = "名前";
  return s;
}

struct SampleCase {
  const char* name;
  std::vector<api::QuerySample> records;
  bool byteExact;  // false where Go's random map order makes its bytes vary
};

std::vector<SampleCase> SampleCases() {
  api::QuerySample manyInternal = Full();
  manyInternal.Internal = {{"a", "1"}, {"b", ""}, {"c", std::string(300, 'x')}};
  return {
      {"full", {Full()}, true},
      {"zero", {api::QuerySample{}}, true},
      {"several", {Full(), api::QuerySample{}, Second(), Full()}, true},
      {"extremes", {Extremes(), Second()}, true},
      {"map_entries", {manyInternal, Full()}, false},
  };
}

TEST_F(GobPeer, QuerySampleBothWays) {
  for (const auto& c : SampleCases()) {
    SCOPED_TRACE(c.name);
    std::string ours = EncodeAll(c.records);
    std::string theirs = Peer("encode QuerySample", JsonLines(c.records));
    if (c.byteExact) {
      EXPECT_EQ(ours, theirs);
    }
    ExpectSameRecords(DecodeAll<api::QuerySample>(theirs), c.records);

    std::istringstream lines(Peer("decode QuerySample", ours));
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
      ASSERT_LT(i, c.records.size());
      EXPECT_EQ(json::parse(line), ToJson(c.records[i], false)) << "record " << i;
    }
    EXPECT_EQ(i, c.records.size());
  }
}

TEST_F(GobPeer, MetricAgentDataBothWays) {
  std::vector<MetricAgentData> records = {{1, "version", "8.11.1"}, {}, {255, "n", ""}, {7, "", "ünï"}};
  std::string ours = EncodeAll(records);
  std::string theirs = Peer("encode MetricAgentData", JsonLines(records));
  EXPECT_EQ(ours, theirs);
  ExpectSameRecords(DecodeAll<MetricAgentData>(theirs), records);
  std::istringstream lines(Peer("decode MetricAgentData", ours));
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, records.size());
    EXPECT_EQ(json::parse(line), ToJson(records[i], false));
  }
  EXPECT_EQ(i, records.size());
}

// Streams only a Go peer writes: interface values with type definitions inside them, fields the
// records lack (arrays, nested and recursive records, maps of lists, complex numbers, an empty
// record), several streams' worth of type ids in one process.
TEST_F(GobPeer, GoldenStreams) {
  Peer("golden " + dir_.string(), "");
  auto samples = [&](const char* file) { return DecodeAll<api::QuerySample>(ReadFile(dir_ / file)); };
  api::QuerySample full = Full();  // the same values as the peer's
  ExpectSameRecords(samples("sample_full.gob"), {full});
  ExpectSameRecords(samples("sample_zero.gob"), {api::QuerySample{}});
  ExpectSameRecords(samples("sample_three.gob"), {full, api::QuerySample{}, Second()});
  ExpectSameRecords(samples("sample_plan.gob"), {full, Second(), full});
  std::string described = EncodeAll(std::vector<api::QuerySample>{{}});
  ExpectSameRecords(DecodeAll<api::QuerySample>(described + ReadFile(dir_ / "sample_values.gob")),
                    {api::QuerySample{}, full, api::QuerySample{}, Second()});

  api::QuerySample wide;
  wide.Query = 42;
  wide.Database = "db";
  wide.Text = "t";
  wide.TextEmptyReason = "r";
  api::QuerySample wide2;
  wide2.Query = 7;
  ExpectSameRecords(samples("sample_wide.gob"), {wide, wide2});

  ExpectSameRecords(DecodeAll<MetricAgentData>(ReadFile(dir_ / "agent_data.gob")),
                    {{1, "version", "8.11.1"}, {}, {255, "n", ""}});
  ExpectSameRecords(DecodeAll<MetricAgentData>(ReadFile(dir_ / "agent_data_narrow.gob")), {{0, "only", ""}});
}

}  // namespace
}  // namespace qz::telemetry
