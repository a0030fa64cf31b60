#include "capture/tcp_packet.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "capture/stat.h"
#include "fixture_reader.h"

namespace qz::capture {
namespace {

using testing::LoadFixture;

// What the generator says a frame decodes to, in the .expect line format.
std::string Describe(DecodeResult r, const TcpPacket& p) {
  if (r != kDecodeOk) return std::string(DecodeResultName(r));
  return fmt::format("ok {} {} 0x{:03x} {} {} {} {}", p.GetSrc(), p.GetDst(), p.Flags, p.Payload.size(), p.Seq,
                     p.AckSeq, p.HeaderLen);
}

class FixtureDecodeTest : public ::testing::TestWithParam<const char*> {};

// Every frame of the synthetic fixtures decodes as its generator intended, and a payload view
// never reaches past the captured bytes.
TEST_P(FixtureDecodeTest, FramesDecodeAsGenerated) {
  auto f = LoadFixture(GetParam());
  ASSERT_NE(f.linkType, -1) << "cannot read fixture " << GetParam();
  ASSERT_EQ(f.frames.size(), f.expect.size());
  ASSERT_FALSE(f.frames.empty());
  for (size_t i = 0; i < f.frames.size(); i++) {
    TcpPacket pkt;
    const auto& fr = f.frames[i];
    DecodeResult r = NewPacketAllocless(fr.hdr, fr.bytes.data(), f.linkType, pkt);
    EXPECT_EQ(Describe(r, pkt), f.expect[i]) << GetParam() << " frame " << i;
    if (r == kDecodeOk) {
      EXPECT_GE(pkt.Payload.data(), fr.bytes.data());
      EXPECT_LE(pkt.Payload.data() + pkt.Payload.size(), fr.bytes.data() + fr.bytes.size());
      EXPECT_EQ(pkt.IsIPv4, f.expect[i].find('[') == std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Synthetic, FixtureDecodeTest,
                         ::testing::Values("framing_ethernet", "framing_sll", "framing_sll2", "framing_null",
                                           "framing_raw", "truncated_ethernet", "tcp_edges"));

// Real captures of Elasticsearch-like traffic with 127.0.0.1:9200, recorded with tcpdump: every
// frame is a TCP segment of the server. The figures are tcpdump's own reading of the files.
TEST(RecordedCaptureTest, DecodesEveryFrame) {
  struct Case {
    const char* file;
    int linkType;
    size_t frames, clients, syn, rst, fin, payload;
  } cases[] = {
      // Four client connections on lo (Ethernet framing on Linux lo).
      {"es_session", kLinkEthernet, 96, 4, 4, 1, 6, 24102},
      // tcpdump -i any: Linux cooked v2 framing, one connection with two requests.
      {"any_sll2", kLinkLinuxSll2, 16, 1, 1, 0, 2, 752},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto f = LoadFixture(c.file);
    ASSERT_EQ(f.linkType, c.linkType);
    ASSERT_EQ(f.frames.size(), c.frames);
    size_t payload = 0, syn = 0, rst = 0, fin = 0;
    std::set<uint16_t> clients;
    for (const auto& fr : f.frames) {
      TcpPacket pkt;
      ASSERT_EQ(NewPacketAllocless(fr.hdr, fr.bytes.data(), f.linkType, pkt), kDecodeOk);
      EXPECT_EQ(pkt.SrcAddr0, htonl(0x7F000001));
      EXPECT_EQ(pkt.DstAddr0, htonl(0x7F000001));
      ASSERT_TRUE(pkt.Source == 9200 || pkt.Dest == 9200);
      clients.insert(pkt.Source == 9200 ? pkt.Dest : pkt.Source);
      payload += pkt.Payload.size();
      syn += (pkt.Flags & (kFlagSYN | kFlagACK)) == kFlagSYN;
      rst += (pkt.Flags & kFlagRST) != 0;
      fin += (pkt.Flags & kFlagFIN) != 0;
    }
    EXPECT_EQ(clients.size(), c.clients);
    EXPECT_EQ(syn, c.syn);
    EXPECT_EQ(rst, c.rst);
    EXPECT_EQ(fin, c.fin);
    EXPECT_EQ(payload, c.payload);  // tcpdump's sum of "length" over the file
  }
}

// An Ethernet frame carrying an IPv4 TCP segment with `payload`.
std::vector<uint8_t> EthernetFrame(std::string_view payload) {
  std::vector<uint8_t> f(14 + 20 + 20 + payload.size());
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  uint16_t total = htons(uint16_t(40 + payload.size()));
  std::memcpy(ip + 2, &total, 2);
  ip[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 9}, dst[4] = {10, 0, 0, 5};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  uint8_t* tcp = ip + 20;
  tcp[0] = 51000 >> 8, tcp[1] = 51000 & 0xFF, tcp[2] = 9200 >> 8, tcp[3] = 9200 & 0xFF;
  tcp[12] = 0x50, tcp[13] = 0x18;
  std::copy(payload.begin(), payload.end(), f.begin() + 54);
  return f;
}

pcap_pkthdr Header(size_t caplen, size_t len, long sec = 0, long usec = 0) {
  pcap_pkthdr h{};
  h.caplen = uint32_t(caplen);
  h.len = uint32_t(len);
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  return h;
}

TEST(NewPacketAlloclessTest, LengthChecksAndLinkTypes) {
  auto frame = EthernetFrame("GET / HTTP/1.1\r\n\r\n");
  std::vector<uint8_t> cooked(frame.size() + 2);  // the 16-byte cooked header replaces Ethernet's 14
  cooked[14] = 0x08;
  std::copy(frame.begin() + 14, frame.end(), cooked.begin() + 16);
  std::vector<uint8_t> cooked2(frame.size() + 6);  // the second form: 20 bytes, protocol first
  cooked2[0] = 0x08;
  std::copy(frame.begin() + 14, frame.end(), cooked2.begin() + 20);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    size_t caplen, len;
    int link;
    DecodeResult want;
  } cases[] = {
      {"exact", frame, frame.size(), frame.size(), kLinkEthernet, kDecodeOk},
      {"cut by snaplen", frame, 40, frame.size(), kLinkEthernet, kDecodeShort},
      {"cut inside the IP header", frame, 33, frame.size(), kLinkEthernet, kDecodeShort},
      {"cut after the Ethernet type", frame, 14, frame.size(), kLinkEthernet, kDecodeShort},
      {"ethernet caplen len+16", frame, frame.size(), frame.size() - 16, kLinkEthernet, kDecodeLong},
      {"cooked caplen len+16", cooked, cooked.size(), cooked.size() - 16, kLinkLinuxSll, kDecodeOk},
      {"cooked caplen len+15", cooked, cooked.size(), cooked.size() - 15, kLinkLinuxSll, kDecodeLong},
      {"cooked v2", cooked2, cooked2.size(), cooked2.size(), kLinkLinuxSll2, kDecodeOk},
      {"cooked v2 caplen len+20", cooked2, cooked2.size(), cooked2.size() - 20, kLinkLinuxSll2, kDecodeOk},
      {"cooked v2 caplen len+16", cooked2, cooked2.size(), cooked2.size() - 16, kLinkLinuxSll2, kDecodeLong},
      {"empty cooked v2", frame, 0, 0, kLinkLinuxSll2, kDecodeShort},
      {"unknown link type", frame, frame.size(), frame.size(), 147, kDecodeUnkDlt},
      {"empty ethernet", frame, 0, 0, kLinkEthernet, kDecodeShort},
      {"empty null", frame, 0, 0, kLinkNull, kDecodeShort},
      {"empty cooked", frame, 0, 0, kLinkLinuxSll, kDecodeShort},
      {"empty raw", frame, 0, 0, kLinkRaw, kDecodeShort},
  };
  for (const auto& c : cases) {
    // A copy of exactly caplen bytes, so that ASan sees any read past them.
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.begin() + c.caplen);
    TcpPacket pkt;
    EXPECT_EQ(DecodeResultName(NewPacketAllocless(Header(c.caplen, c.len), bytes.data(), c.link, pkt)),
              DecodeResultName(c.want))
        << c.name;
  }
}

TEST(NewPacketAlloclessTest, FillsRecordAndLeavesSnifferFieldsAlone) {
  auto frame = EthernetFrame("abc");
  TcpPacket pkt;
  pkt.IsRequest = true;
  pkt.Saved = true;
  ASSERT_EQ(NewPacketAllocless(Header(frame.size(), frame.size(), 100, 1'500'000), frame.data(), kLinkEthernet, pkt),
            kDecodeOk);
  EXPECT_TRUE(pkt.IsRequest);
  EXPECT_TRUE(pkt.Saved);
  // The microseconds overflow into the seconds.
  EXPECT_EQ(pkt.Timestamp.time_since_epoch().count(), 101'500'000'000);
  // First address byte in the low 8 bits.
  EXPECT_EQ(pkt.SrcAddr0, 0x0900000Au);
  EXPECT_EQ(pkt.DstAddr0, 0x0500000Au);
  EXPECT_EQ(pkt.SrcAddr1 | pkt.SrcAddr2 | pkt.SrcAddr3 | pkt.DstAddr1 | pkt.DstAddr2 | pkt.DstAddr3, 0u);
  EXPECT_EQ(pkt.GetSrc(), "10.0.0.9:51000");
  EXPECT_EQ(pkt.GetDst(), "10.0.0.5:9200");
  EXPECT_EQ(std::string(pkt.Payload.begin(), pkt.Payload.end()), "abc");
}

TEST(TcpPacketTest, SaveOwnsItsPayload) {
  auto frame = EthernetFrame("payload");
  TcpPacket pkt;
  ASSERT_EQ(NewPacketAllocless(Header(frame.size(), frame.size()), frame.data(), kLinkEthernet, pkt), kDecodeOk);
  TcpPacket saved = pkt.Save();
  EXPECT_TRUE(saved.Saved);
  EXPECT_FALSE(pkt.Saved);
  EXPECT_NE(saved.Payload.data(), pkt.Payload.data());
  std::fill(frame.begin(), frame.end(), 0);  // the capture buffer is reused
  EXPECT_EQ(std::string(saved.Payload.begin(), saved.Payload.end()), "payload");
  EXPECT_EQ(saved.GetSrc(), "10.0.0.9:51000");
  // A saved record's copies share its bytes, which outlive the original.
  TcpPacket again;
  {
    TcpPacket tmp = saved;
    again = tmp.Save();
    EXPECT_EQ(again.Payload.data(), tmp.Payload.data());
  }
  saved = TcpPacket{};
  EXPECT_EQ(std::string(again.Payload.begin(), again.Payload.end()), "payload");
}

TEST(TcpPacketTest, IPv4EndpointText) {
  struct Case {
    const char* addr;
    uint16_t port;
    const char* want;
  } cases[] = {
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"10.1.0.47", 32193, "10.1.0.47:32193"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"1.20.100.9", 9, "1.20.100.9:9"},
  };
  for (const auto& c : cases) {
    TcpPacket pkt;
    pkt.IsIPv4 = true;
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &pkt.SrcAddr0), 1) << c.addr;
    pkt.Source = c.port;
    EXPECT_EQ(pkt.GetSrc(), c.want) << c.addr;
  }
}

TEST(TcpPacketTest, IPv6EndpointText) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"::1", "[::1]:9200"},
      {"::", "[::]:9200"},
      {"2001:db8::1", "[2001:db8::1]:9200"},
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:9200"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:9200"},           // the longer run
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:9200"},  // a single zero group stays
      {"FE80::ABCD", "[fe80::abcd]:9200"},
      {"1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:9200"},
      {"1:0:0:0:0:0:0:0", "[1::]:9200"},
      {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]:9200"},
      {"::1:2", "[::1:2]:9200"},
  };
  for (const auto& c : cases) {
    uint8_t b[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.addr, b), 1) << c.addr;
    TcpPacket pkt;
    pkt.IsIPv4 = false;
    std::memcpy(&pkt.SrcAddr0, b, 4), std::memcpy(&pkt.SrcAddr1, b + 4, 4);
    std::memcpy(&pkt.SrcAddr2, b + 8, 4), std::memcpy(&pkt.SrcAddr3, b + 12, 4);
    pkt.Source = 9200;
    EXPECT_EQ(pkt.GetSrc(), c.want) << c.addr;
  }
}

TEST(StatTest, StringSumsDecodeErrors) {
  Stat s;
  s.Captured = 10;
  s.DecodeErr = {{"short", 3}, {"eth", 2}};
  s.Received = 12;
  s.Dropped = 1;
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 12\nDropped: 1\nIfDropped: 0");
}

TEST(DecodeResultNameTest, TableOfFourteen) {
  EXPECT_EQ(DecodeResultName(kDecodeOk), "ok");
  EXPECT_EQ(DecodeResultName(kDecodeInv6), "inv6");
  EXPECT_EQ(DecodeResultName(kDecodeUnknown), "unknown");
  EXPECT_EQ(DecodeResultName(200), "unknown");
}

}  // namespace
}  // namespace qz::capture
