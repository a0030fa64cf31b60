// The frame decoder on its own, fed frame by frame as any packet source would feed it.
#include "capture/frame_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixture_reader.h"

namespace qz::capture {
namespace {

using testing::LoadFixture;

// Every frame is counted; a frame that decodes comes back as the decoder's own record, one that
// does not comes back as nothing and is counted under its failure's name, as the fixture's
// generator says.
TEST(FrameDecoderTest, DecodesAndCountsEveryFrame) {
  for (const char* name : {"framing_ethernet", "framing_sll", "framing_sll2", "framing_null", "framing_raw",
                           "tcp_edges", "truncated_ethernet"}) {
    SCOPED_TRACE(name);
    auto fixture = LoadFixture(name);
    ASSERT_FALSE(fixture.frames.empty());
    ASSERT_EQ(fixture.expect.size(), fixture.frames.size());
    FrameDecoder decoder;
    decoder.SetLinkType(fixture.linkType);
    EXPECT_EQ(decoder.LinkType(), fixture.linkType);
    std::map<std::string, uint32_t> failures;
    for (size_t i = 0; i < fixture.frames.size(); ++i) {
      const auto& frame = fixture.frames[i];
      const std::string& expect = fixture.expect[i];
      TcpPacket* packet = decoder.Decode(frame.hdr, frame.bytes.data());
      if (expect.rfind("ok ", 0) == 0) {
        EXPECT_EQ(packet, &decoder.Packet()) << "frame " << i;
      } else {
        EXPECT_EQ(packet, nullptr) << "frame " << i;
        failures[expect]++;
      }
    }
    Stat counts = decoder.Counts();
    EXPECT_EQ(counts.Captured, fixture.frames.size());
    EXPECT_EQ(counts.DecodeErr, failures);
  }
}

// A link type the decoder does not read counts every frame as "unkdlt".
TEST(FrameDecoderTest, UnknownLinkTypeCountsEveryFrame) {
  auto fixture = LoadFixture("tcp_edges");
  ASSERT_FALSE(fixture.frames.empty());
  FrameDecoder decoder;  // no link type set
  for (const auto& frame : fixture.frames) EXPECT_EQ(decoder.Decode(frame.hdr, frame.bytes.data()), nullptr);
  EXPECT_EQ(decoder.Counts().DecodeErr, (std::map<std::string, uint32_t>{{"unkdlt", uint32_t(fixture.frames.size())}}));
}

}  // namespace
}  // namespace qz::capture
