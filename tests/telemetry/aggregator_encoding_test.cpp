#include "telemetry/aggregator_encoding.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "aggregator_test_util.h"
#include "runtime/panic.h"
#include "telemetry/aggregator_client.h"
#include "telemetry/aggregator_decoder.h"
#include "telemetry/aggregator_senders.h"

namespace qz::telemetry::aggregator {
namespace {

using testing::Collect;
using testing::Got;

std::vector<uint8_t> Frame1(const std::vector<Observation>& obs, size_t cap) {
  std::vector<uint8_t> buf(cap);
  Frame f = encodeObservationsBinbuf(obs, buf);
  buf.resize(f.size);
  return buf;
}

TEST(BinaryFrame, WorkedExampleIsByteExact) {
  auto bytes = Frame1({{1, "ab", 1.0, 'g', 2, 0}}, kPacketBufferSize);
  const std::vector<uint8_t> want = {0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                                     0,    2,    0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x67, 0x02, 0x61, 0x62};
  EXPECT_EQ(bytes, want);
}

TEST(BinaryFrame, TakesRecordsWhileTheyFit) {
  std::string n255(255, 'n'), n256(256, 'n'), n10(10, 'x');
  struct Case {
    const char* what;
    std::vector<Observation> obs;
    size_t cap;
    size_t records, size;
  } cases[] = {
      {"all fit", {{7, "a", 1, 'c', 9, 0}, {7, "bb", 2, 'd', 9, 0}}, 508, 2, 16 + 11 + 12},
      {"exactly full", {{0, n10, 1, 'g', 0, 0}, {0, n10, 1, 'g', 0, 0}}, 16 + 40, 2, 56},
      {"one byte short", {{0, n10, 1, 'g', 0, 0}, {0, n10, 1, 'g', 0, 0}}, 16 + 39, 1, 36},
      {"first does not fit", {{0, n10, 1, 'g', 0, 0}}, 16 + 19, 0, 0},
      {"largest record in a datagram", {{0, n255, 1, 'g', 0, 0}}, 508, 1, 16 + 265},
      {"name over 255 bytes is never written", {{0, n256, 1, 'g', 0, 0}}, 7735, 0, 0},
      {"stops before a name over 255", {{0, "a", 1, 'g', 0, 0}, {0, n256, 1, 'g', 0, 0}}, 7735, 1, 27},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.cap);
    Frame f = encodeObservationsBinbuf(c.obs, buf);
    EXPECT_EQ(f.records, c.records) << c.what;
    EXPECT_EQ(f.size, c.size) << c.what;
    if (f.records == 0) continue;
    Collect got;
    bool lost = false;
    EXPECT_EQ(DecodeFrames(std::span(buf).first(f.size), 0, got, lost), f.size) << c.what;
    ASSERT_EQ(got.got.size(), f.records) << c.what;
    EXPECT_EQ(got.got[0].name, c.obs[0].Name) << c.what;
  }
}

TEST(BinaryFrame, SpecialValuesAndBytesPassUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<Observation> obs = {{0, "has space", inf, 'g', 5, 0},
                                  {0, "caf\xc3\xa9.\xff", -inf, 'd', 5, 0},
                                  {0, "", nan, 'z', 5, 0},
                                  {0, "neg.zero", -0.0, 'c', 5, 0}};
  auto bytes = Frame1(obs, kStreamBufferSize);
  EXPECT_EQ(bytes[4 + 7], 0) << "host id 0 is written as 0";
  Collect got;
  bool lost = false;
  DecodeFrames(bytes, 0, got, lost);
  ASSERT_EQ(got.got.size(), obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    EXPECT_EQ(got.got[i].name, obs[i].Name);
    EXPECT_EQ(got.got[i].type, obs[i].Type);
    EXPECT_EQ(got.got[i].host, 0u);
    EXPECT_EQ(std::bit_cast<uint64_t>(got.got[i].value), std::bit_cast<uint64_t>(obs[i].Value)) << i;
  }
}

// The sender encodes straight from the sample: its frames are byte for byte those of the sample's
// observation list, frame boundaries, left-out names and the metrics-sent point included.
TEST(BinaryFrame, FramesReadFromTheSampleEqualThoseOfItsObservationList) {
  const std::string sent = MetricsSentName("qz-es-query");
  Sample many{3, 77, {}};
  for (int i = 0; i < 60; ++i) many.Add("agents.qz_es_query.m" + std::to_string(i), i * 0.5, i % 2 ? 'c' : 'g');
  Sample odd = many;
  odd.Add(std::string(300, 'L'), 1, 'g');  // left out
  odd.Add(sent, 99, 'g');                  // replaced by the sender's own point
  odd.Add(std::string(255, 'n'), 2, 'd');  // the largest record
  const Sample empty{1, 2, {}};
  struct Case {
    const char* what;
    const Sample& sample;
    std::string_view sentName;
    size_t cap;
  } cases[] = {
      {"one stream frame", many, sent, kStreamBufferSize},
      {"several datagrams", many, sent, kPacketBufferSize},
      {"without an agent name", many, "", kPacketBufferSize},
      {"left-out and replaced points", odd, sent, kPacketBufferSize},
      {"no points", empty, sent, kPacketBufferSize},
  };
  for (const Case& c : cases) {
    std::vector<Observation> list;
    const size_t droppedFromList = MakeObservations(c.sample, list, BinaryNameOk, c.sentName);
    std::vector<uint8_t> want, got, buf(c.cap);
    for (std::span<const Observation> rest(list); !rest.empty();) {
      Frame f = encodeObservationsBinbuf(rest, buf);
      ASSERT_GT(f.records, 0u) << c.what;
      want.insert(want.end(), buf.begin(), buf.begin() + f.size);
      rest = rest.subspan(f.records);
    }
    SampleObservations obs(c.sample, BinaryNameOk, c.sentName);
    size_t frames = 0, dropped = 0;
    for (; obs.Front(); ++frames) {
      Frame f = encodeObservationsBinbuf(obs, buf);
      ASSERT_GT(f.records, 0u) << c.what;
      got.insert(got.end(), buf.begin(), buf.begin() + f.size);
      dropped += obs.TakeDropped();
    }
    dropped += obs.TakeDropped();
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(dropped, droppedFromList) << c.what;
    EXPECT_EQ(frames > 1, c.cap == kPacketBufferSize && !c.sample.Points.empty()) << c.what;
  }
  std::vector<Observation> list;
  EXPECT_EQ(MakeObservations(odd, list, BinaryNameOk, sent), 1u);
  EXPECT_EQ(list.back().Name, sent);
  EXPECT_EQ(list.back().Value, double(odd.Points.size()));
}

TEST(PlainLine, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t host;
    const char* name;
    double value;
    char type;
    const char* want;
  } cases[] = {
      {0, "x", 2.5, 'g', "x 2.5 g"},
      {7, "t", 1500, 't', "7 t 1.5us t"},
      {0, "big", 1500000, 'd', "big 1500000 d"},
      {0, "quarter", 0.25, 'c', "quarter 0.25 c"},
      {0, "huge", 1e21, 'g', "huge 1000000000000000000000 g"},
      {0, "tiny", 1e-7, 'g', "tiny 0.0000001 g"},
      {0, "sum", 0.1 + 0.2, 'g', "sum 0.30000000000000004 g"},
      {0, "negzero", -0.0, 'g', "negzero -0 g"},
      {0, "neg", -12.75, 'd', "neg -12.75 d"},
      {18446744073709551615ull, "maxhost", 1, 'c', "18446744073709551615 maxhost 1 c"},
      {0, "nan", nan, 'g', "nan NaN g"},
      {0, "inf", inf, 'g', "inf +Inf g"},
      {0, "minf", -inf, 't', "minf -Infus t"},
      {0, "caf\xc3\xa9", 1, 'g', "caf\xc3\xa9 1 g"},
  };
  for (const Case& c : cases) {
    std::string line;
    encodeObservation({c.host, c.name, c.value, c.type, 0, 0}, line);
    EXPECT_EQ(line, c.want);
  }
}

TEST(PlainLine, ValuesReadBackExactly) {
  const double values[] = {1500000,
                           0.25,
                           1e21,
                           1e-7,
                           0.1 + 0.2,
                           123456789.123,
                           1.7976931348623157e308,
                           4.9406564584124654e-324,
                           2.2250738585072014e-308,
                           -3.5,
                           1e15 + 0.5};
  for (double v : values) {
    char buf[kMaxPlainValueSize];
    size_t n = FormatPlainValue(v, buf);
    std::string_view s(buf, n);
    EXPECT_EQ(s.find_first_of("eE"), std::string_view::npos) << s;
    double back = 0;
    std::from_chars(buf, buf + n, back);
    EXPECT_EQ(back, v) << s;
  }
}

TEST(PlainLine, UnknownTypeStopsTheTask) {
  std::string line;
  try {
    encodeObservation({0, "x", 1, 'q', 0, 0}, line);
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "unimplemented typeq");
  }
}

TEST(PlainLine, NamesThatWouldBreakTheLineAreRefused) {
  EXPECT_TRUE(PlainNameOk("agents.qz_es_query.x"));
  EXPECT_TRUE(PlainNameOk("caf\xc3\xa9"));
  for (const char* bad : {"", "a b", "a\nb", "a\tb", "a\x7f"}) EXPECT_FALSE(PlainNameOk(bad)) << bad;
}

TEST(MetricsSentPoint, CountsThePointsBeforeIt) {
  Sample s;
  s.Add("a", 1, 'c');
  s.Add("b", 2, 'd');
  s.Add("c", 3, 'g');
  AddMetricsSentPoint(s, "qz-es-query");
  ASSERT_EQ(s.Points.size(), 4u);
  EXPECT_EQ(s.Points.at("agents.qz_es_query.metrics_sent.count"),
            (Specimen{"agents.qz_es_query.metrics_sent.count", 3, 'c'}));

  Sample empty;
  AddMetricsSentPoint(empty, "qz-es-query");
  EXPECT_TRUE(empty.Points.empty());
  Sample noName;
  noName.Add("a", 1, 'c');
  AddMetricsSentPoint(noName, "");
  EXPECT_EQ(noName.Points.size(), 1u);
}

TEST(NewClient, ChoosesByNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    const char* addr;  // Addr() of the client, or the start of the error
    bool packet;
    bool ok;
  } cases[] = {
      {"auto", "/run/x/ipc.gob", "/run/x/ipc.gob", false, true},
      {"unix", "/tmp/s", "/tmp/s", false, true},
      {"auto", "127.0.0.1:8034", "127.0.0.1:8034", true, true},
      {"udp4", "localhost:9", "127.0.0.1:9", true, true},
      {"udp6", "[::1]:9", "[::1]:9", true, true},
      {"anything", "STA_test_dummy", "dummy", true, true},
      {"auto", "no-port", "address no-port: missing port in address", false, false},
      {"auto", "127.0.0.1:99999", "address 127.0.0.1:99999: invalid port", false, false},
      {"auto", "127.0.0.1:http", "address 127.0.0.1:http: invalid port", false, false},
      {"udp4", "[::1]:9", "lookup ::1: ", false, false},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.network, c.address);
    ASSERT_EQ(client.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_TRUE(client.error().text().starts_with(c.addr)) << client.error().text();
      continue;
    }
    EXPECT_EQ((*client)->Addr(), c.addr);
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet) << c.address;
  }
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "unsupported network type: tcp");
  }
}

TEST(UnixClient, FailsWithItsTextsWithoutASocket) {
  qz::testing::TempDir dir;
  auto c = UnixClient(dir / "absent.sock");
  const uint8_t one = 1;
  EXPECT_EQ(c->Write({&one, 1}).err.text(), "UnixClient.Write: cannot connect: no such file or directory");
  c->Close();
  EXPECT_EQ(c->Addr(), "<nil>");
  EXPECT_EQ(c->Write({&one, 1}).err.text(), "UnixClient.Write: closed");
}

TEST(DummyClient, AppendsANewlineToWhatLacksOne) {
  auto c = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(c.has_value());
  const std::string a = "abc", b = "line\n";
  EXPECT_EQ((*c)->Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()}).n, 3u);
  (*c)->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  (*c)->Write({});
  EXPECT_EQ(DummyBuffer(), "abc\nline\n");
  (void)NewClient("udp", kDummyAddress);
  EXPECT_EQ(DummyBuffer(), "") << "a new dummy client empties the buffer";
}

// The plain sender through the dummy client: one datagram per sample here (they are small), each
// line as encodeObservation writes it in the order the points were stored, the metrics-sent
// point last; a sample without points sends nothing.
TEST(PlainSender, WritesTheLinesOfEachSample) {
  SampleChan samples(8);
  Sample a{0, 100, {}};
  a.Add("x", 2.5, 'g');
  a.Add("t", 1500, 't');
  samples.send(a);
  samples.send(Sample{7, 101, {}});
  Sample b{7, 102, {}};
  b.Add("c", 1, 'c');
  samples.send(b);
  samples.close();
  SendToAggregator(samples, nullptr, kDummyAddress, "qz-es-query", nullptr);
  EXPECT_EQ(DummyBuffer(),
            "x 2.5 g\nt 1.5us t\nagents.qz_es_query.metrics_sent.count 2 c\n"
            "7 c 1 c\n7 agents.qz_es_query.metrics_sent.count 1 c\n");
}

TEST(PacketPacer, SchedulesBySecondAndTick) {
  using namespace std::chrono;
  const system_clock::time_point second{seconds(1000)};
  auto at = [&](int ms) { return second + milliseconds(ms); };
  auto stamps = [](const std::vector<Sample>& v) {
    std::vector<uint32_t> out;
    for (auto& s : v) out.push_back(s.Timestamp);
    return out;
  };
  PacketPacer p;
  std::vector<Sample> out;
  p.OnSample(Sample{0, 999, {}}, at(10), out);  // a past second goes at once
  EXPECT_EQ(stamps(out), std::vector<uint32_t>{999});
  out.clear();
  p.OnSample(Sample{0, 1000, {}}, at(100), out);  // the current one waits
  p.OnSample(Sample{0, 1000, {}}, at(110), out);
  p.OnSample(Sample{0, 1001, {}}, at(120), out);  // so does a future one
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.Pending(), 3u);
  p.OnTick(at(29), out);  // too early in the second
  EXPECT_TRUE(out.empty());
  p.OnTick(at(130), out);  // one per tick
  EXPECT_EQ(out.size(), 1u);
  p.OnTick(at(159), out);
  EXPECT_EQ(out.size(), 2u);
  p.OnSample(Sample{0, 1000, {}}, at(730), out);  // late in the second: all pending, then this one
  EXPECT_EQ(stamps(out), (std::vector<uint32_t>{1000, 1000, 1001, 1000}));
  EXPECT_EQ(p.Pending(), 0u);
  out.clear();
  p.OnSample(Sample{0, 1000, {}}, at(200), out);
  p.OnSample(Sample{0, 1000, {}}, at(210), out);
  p.OnTick(at(726), out);  // past 725 ms a tick sends everything
  EXPECT_EQ(out.size(), 2u);
}

TEST(ReplaceRunDir, DefaultList) {
  std::vector<std::string> uris = {"{RUNDIR}/lumenor/qz-aggregator/ipc.gob", "127.0.0.1:8034"};
  EXPECT_EQ(ReplaceRunDir(uris, "/var/run/lumenor"),
            (std::vector<std::string>{"/var/run/lumenor/lumenor/qz-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_EQ(ReplaceRunDir(uris, "/tmp/x/")[0], "/tmp/x/lumenor/qz-aggregator/ipc.gob");
}

}  // namespace
}  // namespace qz::telemetry::aggregator
