#include "telemetry/aggregator_decoder.h"

#include <gtest/gtest.h>

#include "aggregator_test_util.h"
#include "telemetry/aggregator_encoding.h"

namespace qz::telemetry::aggregator {
namespace {

using testing::Collect;
using testing::Got;

std::vector<uint8_t> Frame(std::vector<Observation> obs) {
  std::vector<uint8_t> buf(kStreamBufferSize);
  buf.resize(encodeObservationsBinbuf(obs, buf).size);
  return buf;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DecodeFrames, MalformedFramesAreReportedWithTheirOffsetAndSkipped) {
  auto good = Frame({{3, "a.b", 4, 'd', 77, 0}});  // 29 bytes
  auto overrun = good;
  overrun[16 + 9] = 200;  // the name length runs past the frame
  auto extra = Frame({{3, "zz", 1, 'g', 77, 0}});
  extra[3] = 0;  // no records, but 12 bytes of them
  auto tooMany = good;
  tooMany[3] = 2;  // two records announced, one present
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t goodFrames;
    std::vector<uint64_t> badOffsets;
    bool lost;
  } cases[] = {
      {"good, overrun, good", Cat({good, overrun, good}), 2, {29}, false},
      {"trailing bytes in a frame", Cat({extra, good}), 1, {0}, false},
      {"more records announced than present", Cat({good, tooMany}), 1, {29}, false},
      {"length below the header", Cat({good, {0x00, 0x05, 1, 2, 3, 4, 5}, good}), 1, {29}, true},
      {"zero length", {0x00, 0x00}, 0, {0}, true},
  };
  for (const Case& c : cases) {
    Collect got;
    bool lost = false;
    DecodeFrames(c.bytes, 0, got, lost);
    EXPECT_EQ(got.got.size(), c.goodFrames) << c.what;
    std::vector<uint64_t> offsets;
    for (auto& [off, why] : got.bad) offsets.push_back(off);
    EXPECT_EQ(offsets, c.badOffsets) << c.what;
    EXPECT_EQ(lost, c.lost) << c.what;
  }
}

TEST(StreamDecoder, FramesSplitAnywhereComeOutWhole) {
  auto bytes = Cat({Frame({{1, "one", 1, 'c', 5, 0}, {1, "two", 2, 'c', 5, 0}}), Frame({{2, "three", 3, 'g', 6, 0}})});
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    StreamDecoder dec;
    Collect got;
    dec.Feed(std::span(bytes).first(cut), 0, got);
    dec.Feed(std::span(bytes).subspan(cut), 0, got);
    dec.Finish(got);
    ASSERT_EQ(got.got.size(), 3u) << cut;
    EXPECT_EQ(got.got[2], (Got{2, 6, "three", 3, 'g'}));
    EXPECT_TRUE(got.bad.empty()) << cut;
  }
  StreamDecoder dec;
  Collect got;
  dec.Feed(std::span(bytes).first(10), 0, got);
  dec.Finish(got);
  ASSERT_EQ(got.bad.size(), 1u);
  EXPECT_EQ(got.bad[0].second, "stream ended inside a frame of 10 bytes");
}

TEST(DecodeDatagram, PlainLinesAndFramesAreToldApart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Got> want;
    std::vector<uint64_t> badOffsets;
  } cases[] = {
      {"plain lines", "x 2.5 g\n7 t 1.5us t\n", {{0, 42, "x", 2.5, 'g'}, {7, 42, "t", 1500, 't'}}, {}},
      {"no newline at the end", "a 1 c", {{0, 42, "a", 1, 'c'}}, {}},
      {"t scaled back exactly",
       "t 1234.567us t\nu -0.001us t",
       {{0, 42, "t", 1234567, 't'}, {0, 42, "u", -1, 't'}},
       {}},
      {"special values",
       "n NaN g\np +Inf g\nm -Inf d",
       {{0, 42, "p", INFINITY, 'g'}, {0, 42, "m", -INFINITY, 'd'}},
       {}},
      {"bad lines are skipped",
       "a 1 c\nb x c\nc 1\n1 2 3 4 5\nq 1 cc\nz 2 g\n",
       {{0, 42, "a", 1, 'c'}, {0, 42, "z", 2, 'g'}},
       {6, 12, 16, 26}},
      {"host that is not a number", "h x 1 c\n", {}, {0}},
      {"t without us", "t 1.5 t\n", {}, {0}},
  };
  for (const Case& c : cases) {
    Collect got;
    DecodeDatagram({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}, 42, got);
    std::vector<Got> finite;
    for (auto& g : got.got)
      if (g.value == g.value) finite.push_back(g);  // NaN never compares equal
    EXPECT_EQ(finite, c.want) << c.what;
    std::vector<uint64_t> offsets;
    for (auto& [off, why] : got.bad) offsets.push_back(off);
    EXPECT_EQ(offsets, c.badOffsets) << c.what;
  }

  auto frame = Frame({{9, "f", 1, 'g', 8, 0}});
  Collect got;
  DecodeDatagram(frame, 42, got);
  EXPECT_EQ(got.got, (std::vector<Got>{{9, 8, "f", 1, 'g'}})) << "a frame keeps its own time";
  frame.pop_back();
  Collect cut;
  DecodeDatagram(frame, 42, cut);
  EXPECT_TRUE(cut.got.empty());
  ASSERT_EQ(cut.bad.size(), 1u);
  EXPECT_EQ(cut.bad[0], (std::pair<uint64_t, std::string>{0, "truncated frame: 26 bytes left in the datagram"}));
}

}  // namespace
}  // namespace qz::telemetry::aggregator
