#include <gtest/gtest.h>

#include <string>

#include "runtime/panic.h"
#include "tcp/tcp_reader.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using testing::Req;

// A stream of packets given as (seq, ack, payload); the payload texts live in the fixture.
class ReaderTest : public ::testing::Test {
 protected:
  void Add(uint32_t seq, uint32_t ack, std::string payload) {
    texts_.push_back(std::make_unique<std::string>(std::move(payload)));
    auto p = std::make_unique<TcpPacket>(Req(seq, ack, *texts_.back()));
    stream_.packets.push_back(StreamPacket::Owned(std::move(p)));
  }
  std::string Read(TcpReader& r, size_t n, ReadResult* res = nullptr) {
    std::string buf(n, '\0');
    ReadResult got = r.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), n));
    if (res) *res = got;
    return buf.substr(0, got.count);
  }
  tcpStream stream_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

TEST_F(ReaderTest, ReadsAcrossContiguousPackets) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcdefghijklmnopqrst");
  Add(130, 7, "ABCDE");
  TcpReader r(stream_);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{3, 3, 35}));
  ReadResult res;
  EXPECT_EQ(Read(r, 35, &res), "0123456789abcdefghijklmnopqrstABCDE");
  EXPECT_EQ(res, (ReadResult{35, false}));
  EXPECT_EQ(r.Position(), (Offset{2, 5}));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  EXPECT_FALSE(r.ReadByte().has_value());
}

TEST_F(ReaderTest, NewAckSeqEndsTheRunAndReadIsAllOrNothing) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcdefghijklmnopqrst");
  Add(130, 8, "ABCDE");
  TcpReader r(stream_);
  ReadResult res;
  EXPECT_EQ(Read(r, 35, &res), "0123456789abcdefghijklmnopqrst");
  EXPECT_EQ(res, (ReadResult{30, true}));
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
  EXPECT_EQ(Read(r, 30, &res), "0123456789abcdefghijklmnopqrst");
  EXPECT_EQ(res, (ReadResult{30, false}));
  EXPECT_EQ(r.Position(), (Offset{1, 20}));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));
  EXPECT_EQ(Read(r, 0, &res), "");
  EXPECT_EQ(res, (ReadResult{0, false}));
  EXPECT_EQ(r.Position(), (Offset{1, 20}));
}

TEST_F(ReaderTest, GapStopsReadByte) {
  Add(100, 7, "ab");
  Add(103, 7, "cd");  // one byte missing in between
  TcpReader r(stream_);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 2}));
  EXPECT_EQ(r.ReadByte(), 'a');
  EXPECT_EQ(r.ReadByte(), 'b');
  EXPECT_FALSE(r.ReadByte().has_value());
  EXPECT_EQ(r.Position(), (Offset{0, 2}));
}

// The spans are the packets' own bytes, from the current position to the end of the run; they
// read exactly what Read reads, and a gap or a new AckSeq ends them.
TEST_F(ReaderTest, ReadSpanViewsTheRunWithoutCopying) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abc");
  Add(113, 7, "de");
  Add(116, 7, "zz");  // after a gap
  TcpReader r(stream_);
  ASSERT_EQ(Read(r, 4), "0123");
  auto text = [](std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); };
  auto first = r.ReadSpan();
  EXPECT_EQ(text(first), "456789");
  EXPECT_EQ(first.data(), reinterpret_cast<const uint8_t*>(texts_[0]->data()) + 4);
  EXPECT_EQ(text(r.ReadSpan()), "abc");
  EXPECT_EQ(text(r.ReadSpan()), "de");
  EXPECT_TRUE(r.ReadSpan().empty());
  EXPECT_EQ(r.Position(), (Offset{2, 2}));
  EXPECT_EQ(r.PayloadStats().readableBytes, 0u);

  stream_.packets[3]->AckSeq = 8;
  stream_.packets[3]->Seq = 115;  // contiguous now, but a new message
  EXPECT_TRUE(r.ReadSpan().empty());
}

TEST_F(ReaderTest, Seek) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcdefghijklmnopqrst");
  Add(130, 7, "ABCDE");
  TcpReader r(stream_);
  r.Restore({2, 3});
  EXPECT_EQ(r.Seek(5, 0), (ReadResult{5, false}));  // from the start
  EXPECT_EQ(r.Position(), (Offset{0, 5}));
  EXPECT_EQ(r.Seek(-1, 1), (ReadResult{30, true}));  // -1 is 4294967295 bytes
  EXPECT_EQ(r.Position(), (Offset{0, 5}));
  EXPECT_EQ(r.Seek(0, 2), (ReadResult{0, true}));
  EXPECT_EQ(r.Seek(10, 1), (ReadResult{10, false}));
  EXPECT_EQ(r.Position(), (Offset{1, 5}));
  EXPECT_EQ(r.ReadByte(), 'f');
  EXPECT_EQ(r.Seek(100, 0), (ReadResult{35, true}));  // fails, but the reset to the start stays
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
}

TEST_F(ReaderTest, SequenceNumbersWrapAround) {
  Add(4294967290u, 7, "0123456789");
  Add(4, 7, "abc");
  TcpReader r(stream_);
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 2, 13}));
  EXPECT_EQ(Read(r, 13), "0123456789abc");
}

TEST_F(ReaderTest, RestoreValidatesThePosition) {
  Add(100, 7, "abc");
  struct Case {
    Offset pos;
    const char* panic;  // nullptr: valid
  };
  const Case cases[] = {
      {{0, 0}, nullptr},
      {{0, 3}, nullptr},
      {{1, 0}, nullptr},
      {{1, 1}, "validateStream ix=1 > len(packets)=1 ; ofs=1"},
      {{5, 0}, "validateStream ix=5 > len(packets)=1 ; ofs=0"},
      {{0, 4}, "validateStream ix=0 len(packets)=1 ; ofs=4 > len(payload)=3"},
  };
  for (const auto& c : cases) {
    TcpReader r(stream_);
    if (c.panic == nullptr) {
      EXPECT_NO_THROW(r.Restore(c.pos));
      EXPECT_EQ(r.Position(), c.pos);
      continue;
    }
    try {
      r.Restore(c.pos);
      ADD_FAILURE() << "accepted " << c.pos.packetIx << "," << c.pos.packetOffset;
    } catch (const runtime::Panic& p) {
      EXPECT_EQ(p.message(), c.panic);
    }
  }
  tcpStream empty;
  TcpReader r(empty);
  EXPECT_NO_THROW(r.Restore({0, 0}));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  EXPECT_EQ(r.Seek(0, 0), (ReadResult{0, false}));
}

TEST_F(ReaderTest, EmptyPacketsInsideTheRunAreSteppedOver) {
  Add(100, 7, "ab");
  Add(102, 7, "");  // a packet whose payload was dropped: the next one still continues the run
  Add(102, 7, "cd");
  TcpReader r(stream_);
  r.Restore({0, 2});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 2}));
  EXPECT_EQ(r.ReadByte(), 'c');
  EXPECT_EQ(r.Position(), (Offset{2, 1}));
  EXPECT_EQ(r.ReadByte(), 'd');
  EXPECT_FALSE(r.ReadByte().has_value());
}

}  // namespace
}  // namespace qz::tcp
