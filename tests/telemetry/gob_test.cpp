// The record codec on its own: the wire form of values and type descriptions, round trips through
// the record tables, and the decoder's answers to broken and hostile input. Interoperation with
// Go's encoding/gob itself is tested in tests/interop.
#include "telemetry/gob.h"

#include <gtest/gtest.h>

#include <string>

#include "telemetry/channel_records.h"

namespace qz::telemetry {

// Records of these tests only.
struct Point {
  int64_t X = 0, Y = 0;
};
struct Prims {
  uint64_t U = 0;
  int64_t I = 0;
  double F = 0;
  bool B = false;
  uint8_t Small = 0;
};
struct Empty {};
struct Holder {
  Empty E;
  std::vector<std::string> Names;
  std::map<std::string, int> Counts;
};

namespace gob {
template <>
struct Record<Point> {
  static const Type& Get() {
    static const Type t = Type::Struct("Point", {Field("X", &Point::X), Field("Y", &Point::Y)});
    return t;
  }
};
template <>
struct Record<Prims> {
  static const Type& Get() {
    static const Type t = Type::Struct("Prims", {Field("U", &Prims::U), Field("I", &Prims::I),
                                                 Field("F", &Prims::F), Field("B", &Prims::B),
                                                 Field("Small", &Prims::Small)});
    return t;
  }
};
template <>
struct Record<Empty> {
  static const Type& Get() {
    static const Type t = Type::Struct("Empty", {});
    return t;
  }
};
template <>
struct Record<Holder> {
  static const Type& Get() {
    static const Type t = Type::Struct("Holder", {Field("E", &Holder::E), Field("Names", &Holder::Names),
                                                  Field("Counts", &Holder::Counts)});
    return t;
  }
};
}  // namespace gob

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

template <class R>
std::string Encode(gob::Encoder& enc, const R& r) {
  auto out = enc.Encode(r);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out ? std::string(*out) : std::string();
}

template <class R>
std::string EncodeAll(const std::vector<R>& rs) {
  gob::Encoder enc;
  std::string s;
  for (const auto& r : rs) s += Encode(enc, r);
  return s;
}

// The worked example of the format's documentation, byte for byte.
TEST(GobEncoder, DocumentedPointExample) {
  gob::Encoder enc;
  EXPECT_EQ(Encode(enc, Point{22, 33}),
            Bytes({0x1f, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x50, 0x6f, 0x69, 0x6e, 0x74, 0x01, 0xff, 0x82, 0x00,
                   0x01, 0x02, 0x01, 0x01, 0x58, 0x01, 0x04, 0x00, 0x01, 0x01, 0x59, 0x01, 0x04, 0x00, 0x00, 0x00,
                   0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00}));
  // Sent once per stream: the second value is the value message alone.
  EXPECT_EQ(Encode(enc, Point{22, 33}), Bytes({0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00}));
  // A new stream describes the type again.
  gob::Encoder fresh;
  EXPECT_EQ(Encode(fresh, Point{}).substr(0, 3), Bytes({0x1f, 0xff, 0x81}));
}

// The value message of one Prims record (after the description, which the first Encode sends).
TEST(GobEncoder, NumbersAndZeroFields) {
  struct Case {
    Prims in;
    std::string body;  // the message after its length and the type id (ff 82)
  } cases[] = {
      {{}, Bytes({0x00})},  // every field zero: left out
      {{7, 0, 0, false, 0}, Bytes({0x01, 0x07, 0x00})},
      {{256, -129, 17.0, true, 255},
       Bytes({0x01, 0xfe, 0x01, 0x00, 0x01, 0xfe, 0x01, 0x01, 0x01, 0xfe, 0x31, 0x40, 0x01, 0x01, 0x01, 0xff, 0xff,
              0x00})},
      {{0, -1, -0.0, false, 0}, Bytes({0x02, 0x01, 0x00})},  // -0.0 counts as zero, as in Go
      {{UINT64_MAX, INT64_MIN, 0, false, 0},
       Bytes({0x01, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0xf8, 0xff, 0xff, 0xff, 0xff,
              0xff, 0xff, 0xff, 0xff, 0x00})},
  };
  for (const auto& c : cases) {
    gob::Encoder enc;
    std::string stream = Encode(enc, Prims{});
    std::string msg = Encode(enc, c.in);
    ASSERT_GE(msg.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(msg[0]), msg.size() - 1);
    EXPECT_EQ(msg.substr(1, 2), Bytes({0xff, 0x82}));
    EXPECT_EQ(msg.substr(3), c.body) << c.in.U << " " << c.in.I << " " << c.in.F;

    stream += msg;
    gob::Decoder dec(gob::BytesSource(stream));
    Prims back{1, 1, 1, true, 1};
    ASSERT_FALSE(dec.Decode(back));
    ASSERT_FALSE(dec.Decode(back));
    EXPECT_EQ(back.U, c.in.U);
    EXPECT_EQ(back.I, c.in.I);
    EXPECT_EQ(back.F, c.in.F);
    EXPECT_EQ(back.B, c.in.B);
    EXPECT_EQ(back.Small, c.in.Small);
  }
}

api::QuerySample FullSample() {
  api::QuerySample s;
  s.Query = 0xfedcba9876543210;
  s.Database = "db1";
  s.User = "alice";
  s.Origin = "10.0.0.1:9200";
  s.ApplicationName = "app";
  s.Host = 1234;
  s.Ts = 1700000000;
  s.Latency = 0.25;
  s.Text = std::string("GET /\0idx", 9);
  s.Truncated = true;
  s.SampleError = "err";
  s.SampleWarnings = 3;
  s.FailedRules = {{"r1", "m1"}, {"r2", ""}};
  s.ExplainError = api::ExplainError{-7, "E7", "bad"};
  s.ConnectionId = "c-1";
  s.Internal = {{"k", std::string("\0\1\2", 3)}, {"l", ""}};
  s.TextEmptyReason = "none";
  return s;
}

void ExpectSame(const api::QuerySample& a, const api::QuerySample& b) {
  EXPECT_EQ(a.Query, b.Query);
  EXPECT_EQ(a.Database, b.Database);
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.Origin, b.Origin);
  EXPECT_EQ(a.ApplicationName, b.ApplicationName);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.Ts, b.Ts);
  EXPECT_EQ(a.Latency, b.Latency);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Truncated, b.Truncated);
  EXPECT_EQ(a.SampleError, b.SampleError);
  EXPECT_EQ(a.SampleWarnings, b.SampleWarnings);
  ASSERT_EQ(a.FailedRules.size(), b.FailedRules.size());
  for (size_t i = 0; i < a.FailedRules.size(); ++i) {
    EXPECT_EQ(a.FailedRules[i].Id, b.FailedRules[i].Id);
    EXPECT_EQ(a.FailedRules[i].Message, b.FailedRules[i].Message);
  }
  ASSERT_EQ(a.ExplainError.has_value(), b.ExplainError.has_value());
  if (a.ExplainError) {
    EXPECT_EQ(a.ExplainError->Code, b.ExplainError->Code);
    EXPECT_EQ(a.ExplainError->CodeStr, b.ExplainError->CodeStr);
    EXPECT_EQ(a.ExplainError->Message, b.ExplainError->Message);
  }
  EXPECT_EQ(a.ConnectionId, b.ConnectionId);
  EXPECT_EQ(a.Internal, b.Internal);
  EXPECT_EQ(a.TextEmptyReason, b.TextEmptyReason);
}

TEST(GobCodec, RecordsRoundTrip) {
  api::QuerySample zero;
  api::QuerySample emptyExplain;
  emptyExplain.ExplainError = api::ExplainError{};
  std::vector<api::QuerySample> samples = {FullSample(), zero, emptyExplain, FullSample()};
  std::string stream = EncodeAll(samples);
  gob::Decoder dec(gob::BytesSource(stream));
  for (const auto& want : samples) {
    api::QuerySample got = FullSample();  // decoding resets what the stream leaves out
    ASSERT_FALSE(dec.Decode(got)) << dec.Decode(got).text();
    ExpectSame(want, got);
  }
  api::QuerySample more;
  EXPECT_EQ(dec.Decode(more), gob::ErrEOF());

  std::vector<MetricAgentData> data = {{1, "version", "8.11"}, {}, {255, "", "v"}};
  stream = EncodeAll(data);
  gob::Decoder dec2(gob::BytesSource(stream));
  for (const auto& want : data) {
    MetricAgentData got{9, "x", "y"};
    ASSERT_FALSE(dec2.Decode(got));
    EXPECT_EQ(got, want);
  }
}

TEST(GobCodec, EmptyRecordsListsAndMaps) {
  Holder h;
  h.Names = {"", "a"};
  h.Counts = {{"x", -1}, {"", 0}};
  std::string stream = EncodeAll(std::vector<Holder>{h, Holder{}});
  gob::Decoder dec(gob::BytesSource(stream));
  Holder got;
  ASSERT_FALSE(dec.Decode(got));
  EXPECT_EQ(got.Names, h.Names);
  EXPECT_EQ(got.Counts, h.Counts);
  ASSERT_FALSE(dec.Decode(got));
  EXPECT_TRUE(got.Names.empty());
  EXPECT_TRUE(got.Counts.empty());
}

// Record types meet by field names: a reader with other fields keeps the ones it shares.
TEST(GobDecoder, MatchesFieldsByName) {
  Prims p{5, -5, 2.5, true, 9};
  std::string stream = EncodeAll(std::vector<Prims>{p});
  gob::Decoder dec(gob::BytesSource(stream));
  Point pt;
  // Prims shares no field with Point.
  EXPECT_EQ(dec.Decode(pt).text(), "gob: type mismatch: no fields matched compiling decoder for Point");
  // A record whose shared field has another type.
  MetricAgentData big{0, "n", "v"};
  stream = EncodeAll(std::vector<MetricAgentData>{big});
  gob::Decoder dec2(gob::BytesSource(stream));
  Prims other;
  EXPECT_EQ(dec2.Decode(other).text(), "gob: type mismatch: no fields matched compiling decoder for Prims");
}

}  // namespace
}  // namespace qz::telemetry
