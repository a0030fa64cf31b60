// The record codec on its own: the wire form of values and type descriptions, round trips through
// the record tables, and the decoder's answers to broken and hostile input. Interoperation with
// Go's encoding/gob itself is tested in tests/interop.
#include "telemetry/gob.h"

#include <gtest/gtest.h>

#include <string>

#include "support/query_samples.h"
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
struct PointY {
  int64_t Y = 0;
  std::string Z;
};
struct PointText {
  std::string X;
};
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
    static const Type t = Type::Struct("Prims", {Field("U", &Prims::U), Field("I", &Prims::I), Field("F", &Prims::F),
                                                 Field("B", &Prims::B), Field("Small", &Prims::Small)});
    return t;
  }
};
template <>
struct Record<PointY> {
  static const Type& Get() {
    static const Type t = Type::Struct("PointY", {Field("Y", &PointY::Y), Field("Z", &PointY::Z)});
    return t;
  }
};
template <>
struct Record<PointText> {
  static const Type& Get() {
    static const Type t = Type::Struct("PointText", {Field("X", &PointText::X)});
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
    static const Type t = Type::Struct(
        "Holder", {Field("E", &Holder::E), Field("Names", &Holder::Names), Field("Counts", &Holder::Counts)});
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
            Bytes({0x1f, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x50, 0x6f, 0x69, 0x6e, 0x74, 0x01, 0xff,
                   0x82, 0x00, 0x01, 0x02, 0x01, 0x01, 0x58, 0x01, 0x04, 0x00, 0x01, 0x01, 0x59, 0x01,
                   0x04, 0x00, 0x00, 0x00, 0x07, 0xff, 0x82, 0x01, 0x2c, 0x01, 0x42, 0x00}));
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
      {{UINT64_MAX, INT64_MIN, 0, false, 0}, Bytes({0x01, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                                                    0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00})},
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

// Every field set, with a NUL inside the text and an empty internal value.
api::QuerySample FullSample() {
  api::QuerySample s = testing::FullQuerySample();
  s.Text = std::string("GET /\0idx", 9);
  s.Internal.emplace("l", "");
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
    auto err = dec.Decode(got);
    ASSERT_FALSE(err) << err.text();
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

// Record types meet by field names: a reader keeps the fields it shares with the writer and skips
// the others; a shared name with another type is an error, as is sharing nothing.
TEST(GobDecoder, MatchesFieldsByName) {
  std::string stream = EncodeAll(std::vector<Point>{{3, 4}, {5, 6}});
  gob::Decoder dec(gob::BytesSource(stream));
  PointY y;
  ASSERT_FALSE(dec.Decode(y));
  EXPECT_EQ(y.Y, 4);
  EXPECT_EQ(y.Z, "");
  Prims p;
  EXPECT_EQ(dec.Decode(p).text(), "gob: type mismatch: no fields matched compiling decoder for Prims");

  gob::Decoder dec2(gob::BytesSource(stream));
  PointText t;
  EXPECT_EQ(dec2.Decode(t).text(), "gob: wrong type (string) for received field Point.X");
}

// Hand-made streams, built with the format's own primitives.
std::string U(uint64_t x) {
  if (x < 0x80) return std::string(1, static_cast<char>(x));
  std::string b;
  for (; x; x >>= 8) b.insert(b.begin(), static_cast<char>(x & 0xff));
  return static_cast<char>(256 - b.size()) + b;
}
std::string I(int64_t i) { return U(i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1); }
std::string S(const std::string& s) { return U(s.size()) + s; }
std::string Msg(const std::string& body) { return U(body.size()) + body; }
// The description message of a record type.
std::string Desc(int id, const std::string& name, std::vector<std::pair<std::string, int>> fields) {
  std::string b = I(-id) + U(3) + U(1) + U(1) + S(name) + U(1) + I(id) + U(0);
  if (!fields.empty()) {
    b += U(1) + U(fields.size());
    for (const auto& [n, t] : fields) b += U(1) + S(n) + U(1) + I(t) + U(0);
  }
  return Msg(b + U(0) + U(0));
}
const std::string kAgentDesc = Desc(65, "MetricAgentData", {{"Type", 3}, {"Name", 6}, {"Value", 6}});

TEST(GobDecoder, BadInput) {
  // A record type whose only field holds the type itself, and a value nested far too deeply.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += U(1);
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"empty", "", "EOF"},
      {"cut message", Msg(I(65) + U(1)).substr(0, 2), "unexpected EOF"},
      {"cut length", "\xfe\x01", "unexpected EOF"},
      {"descriptions only", kAgentDesc, "unexpected EOF"},
      {"bad length", "\x80", "gob: encoded unsigned integer out of range"},
      {"empty message", std::string(1, '\0'), "gob: empty message"},
      {"huge message", U((16 << 20) + 1) + "x", "gob: message of 16777217 bytes exceeds the limit of 16777216"},
      {"undefined type", Msg(I(65) + U(0)),
       "gob: decoding into local type MetricAgentData, received remote type type id 65"},
      {"not a record", Msg(I(2) + U(0) + I(5)),
       "gob: decoding into local type MetricAgentData, received remote type int"},
      {"duplicate type", kAgentDesc + kAgentDesc, "gob: duplicate type received"},
      {"built-in id redefined", Desc(16, "x", {}), "gob: duplicate type received"},
      {"extra data", Msg(kAgentDesc.substr(1) + U(0)), "gob: extra data in buffer"},
      {"field out of bounds", kAgentDesc + Msg(I(65) + U(4) + U(1) + U(0)),
       "gob: bad data: field numbers out of bounds"},
      {"string longer than message", kAgentDesc + Msg(I(65) + U(2) + U(100) + "ab" + U(0)),
       "gob: bad data: count 100 exceeds the 3 bytes left"},
      {"out of range", kAgentDesc + Msg(I(65) + U(1) + U(256) + U(0)), "gob: value out of range for uint8"},
      {"wrong field type", Desc(65, "MetricAgentData", {{"Name", 3}}) + Msg(I(65) + U(0)),
       "gob: wrong type (string) for received field MetricAgentData.Name"},
      {"undefined field type",
       Desc(65, "MetricAgentData", {{"Name", 6}, {"Other", 99}}) + Msg(I(65) + U(2) + U(0) + U(0)),
       "gob: bad data: undefined type 99"},
      {"nested too deeply",
       Desc(66, "Loop", {{"Self", 66}}) + Desc(65, "MetricAgentData", {{"Name", 6}, {"Loop", 66}}) +
           Msg(I(65) + U(2) + deep + std::string(201, '\0')),
       "gob: values nested too deeply"},
      {"list count beyond the message",
       Desc(66, "X", {{"L", 67}}) +
           Msg(I(-67) + U(2) + U(1) + U(1) + S("[]int") + U(1) + I(67) + U(0) + U(1) + I(2) + U(0) + U(0)) +
           Desc(65, "MetricAgentData", {{"Name", 6}, {"X", 66}}) + Msg(I(65) + U(2) + U(1) + U(1000000) + U(0) + U(0)),
       "gob: bad data: count 1000000 exceeds the 2 bytes left"},
  };
  for (const auto& c : cases) {
    gob::Decoder dec(gob::BytesSource(c.stream));
    MetricAgentData d;
    EXPECT_EQ(dec.Decode(d).text(), c.error) << c.name;
  }
  // A broken frame ends the stream: later calls give the same error and read nothing more.
  std::string stream = "\x80" + kAgentDesc + Msg(I(65) + U(0));
  gob::Decoder dec(gob::BytesSource(stream));
  MetricAgentData d;
  EXPECT_EQ(dec.Decode(d).text(), "gob: encoded unsigned integer out of range");
  EXPECT_EQ(dec.Decode(d).text(), "gob: encoded unsigned integer out of range");
}

// A list of a million empty rules is a megabyte on the wire and would take 64 MiB in memory.
TEST(GobDecoder, RefusesValuesTooLargeInMemory) {
  gob::Encoder enc;
  std::string stream(*enc.Encode(api::QuerySample{}));
  const size_t n = (64 << 20) / sizeof(api::RuleResult) + 1;
  // Field 13 (FailedRules) of QuerySample, then n empty records.
  stream += Msg(I(65) + U(14) + U(n) + std::string(n, '\0') + U(0));
  gob::Decoder dec(gob::BytesSource(stream));
  api::QuerySample s;
  ASSERT_FALSE(dec.Decode(s));
  EXPECT_EQ(dec.Decode(s).text(), "gob: value too large: it takes more than 67108864 bytes");
}

// A value that cannot be stored costs that value only: the next message is read as usual.
TEST(GobDecoder, GoesOnAfterABadValue) {
  std::string stream = kAgentDesc + Msg(I(65) + U(1) + U(300) + U(0)) + Msg(I(65) + U(2) + S("n") + U(0));
  gob::Decoder dec(gob::BytesSource(stream));
  MetricAgentData d;
  EXPECT_EQ(dec.Decode(d).text(), "gob: value out of range for uint8");
  ASSERT_FALSE(dec.Decode(d));
  EXPECT_EQ(d, (MetricAgentData{0, "n", ""}));
  EXPECT_EQ(dec.Decode(d), gob::ErrEOF());
}

// The source's own error reaches the caller unchanged; input arriving a byte at a time is read
// as well as input arriving whole.
TEST(GobDecoder, Sources) {
  std::string stream = EncodeAll(std::vector<MetricAgentData>{{1, "a", "b"}});
  size_t pos = 0;
  gob::Decoder trickle([&](char* buf, size_t) -> runtime::Result<size_t> {
    if (pos == stream.size()) return runtime::Error("connection reset by peer");
    *buf = stream[pos++];
    return size_t{1};
  });
  MetricAgentData d;
  ASSERT_FALSE(trickle.Decode(d));
  EXPECT_EQ(d, (MetricAgentData{1, "a", "b"}));
  EXPECT_EQ(trickle.Decode(d).text(), "connection reset by peer");
}

}  // namespace
}  // namespace qz::telemetry
