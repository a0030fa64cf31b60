// The per-packet path allocates nothing once a connection exists: decoding in the capture loop,
// dispatch in the connection sniffer (sync mode) and the Elasticsearch handler. Global operator
// new is replaced in this binary to count every allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "proto/es_connection_state.h"
#include "support/alloc_counter.h"
#include "support/files.h"
#include "tcp/connection_sniffer.h"

namespace qz::capture {
namespace {

constexpr uint16_t kServerPort = 9200;
constexpr int kConnections = 4, kExchanges = 150, kResponseSegments = 3;

// Writes a capture of kConnections keep-alive connections to 10.0.0.5:9200: handshakes first,
// then kExchanges request/response exchanges on each, in turn; no connection closes.
class CaptureWriter {
 public:
  explicit CaptureWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 262144, 1};
    std::fwrite(header, sizeof header, 1, f_);
  }
  ~CaptureWriter() { std::fclose(f_); }

  struct Conn {
    uint8_t client;
    uint32_t cseq, sseq;
  };

  void segment(Conn& c, bool toServer, uint16_t flags, size_t payload) {
    std::vector<uint8_t> f(54 + payload, 0);
    std::fill(f.begin() + 54, f.end(), 'x');
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45, ip[2] = uint8_t((40 + payload) >> 8), ip[3] = uint8_t(40 + payload), ip[8] = 64, ip[9] = 6;
    const uint8_t server[4] = {10, 0, 0, 5}, client[4] = {10, 1, 0, c.client};
    std::memcpy(ip + 12, toServer ? client : server, 4);
    std::memcpy(ip + 16, toServer ? server : client, 4);
    uint8_t* tcp = ip + 20;
    uint16_t cport = uint16_t(40000 + c.client);
    put16(tcp, toServer ? cport : kServerPort);
    put16(tcp + 2, toServer ? kServerPort : cport);
    put32(tcp + 4, toServer ? c.cseq : c.sseq);
    put32(tcp + 8, toServer ? c.sseq : c.cseq);
    put16(tcp + 12, uint16_t(0x5000 | flags));
    uint32_t step = uint32_t(payload) + ((flags & (kFlagSYN | kFlagFIN)) ? 1 : 0);
    (toServer ? c.cseq : c.sseq) += step;
    usec_ += 10;
    const uint32_t rec[4] = {uint32_t(usec_ / 1000000), uint32_t(usec_ % 1000000), uint32_t(f.size()),
                             uint32_t(f.size())};
    std::fwrite(rec, sizeof rec, 1, f_);
    std::fwrite(f.data(), f.size(), 1, f_);
    frames++;
  }

  int frames = 0;

 private:
  static void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
  static void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }
  FILE* f_;
  uint64_t usec_ = 1700000000ull * 1000000;
};

// The number of frames before which every connection is open and has had one exchange.
int WriteKeepAliveCapture(const std::string& path) {
  CaptureWriter w(path);
  std::vector<CaptureWriter::Conn> conns;
  for (int i = 0; i < kConnections; i++) conns.push_back({uint8_t(i + 1), 1000u * (i + 1), 900000u * (i + 1)});
  auto exchange = [&](CaptureWriter::Conn& c) {
    w.segment(c, true, kFlagPSH | kFlagACK, 180);
    w.segment(c, false, kFlagACK, 0);
    for (int s = 0; s < kResponseSegments; s++) {
      w.segment(c, false, kFlagACK | (s == kResponseSegments - 1 ? kFlagPSH : 0), 1448);
    }
    w.segment(c, true, kFlagACK, 0);
  };
  for (auto& c : conns) {
    w.segment(c, true, kFlagSYN, 0);
    w.segment(c, false, kFlagSYN | kFlagACK, 0);
    w.segment(c, true, kFlagACK, 0);
  }
  for (int round = 0; round < 2; round++) {
    for (auto& c : conns) exchange(c);
  }
  int warm = w.frames;
  for (int round = 2; round < kExchanges; round++) {
    for (auto& c : conns) exchange(c);
  }
  return warm;
}

// What a counting source saw; outlives the source, which the sniffer drops when Run ends.
struct Counts {
  int frames = 0;
  uint64_t atMark = 0, atEnd = 0;
};

// A packet source that reads the allocation counter after `mark` frames and at the loop's end.
class CountingSource : public ForwardingPacketSource {
 public:
  CountingSource(std::unique_ptr<Pcap> pcap, int mark, Counts& counts)
      : ForwardingPacketSource(std::make_unique<LibpcapTcpPacketGenerator>(std::move(pcap))),
        mark_(mark),
        counts_(counts) {}
  void LoopWithCallbackAllocless(int count, LoopCallback callback) override {
    LoopCallback counting = [this, &callback](TcpPacket& p) {
      if (++counts_.frames == mark_) counts_.atMark = alloc_counter::ProcessAllocations();
      return callback(p);
    };
    ForwardingPacketSource::LoopWithCallbackAllocless(count, counting);
    counts_.atEnd = alloc_counter::ProcessAllocations();
  }

 private:
  int mark_;
  Counts& counts_;
};

constexpr int kFrames = kConnections * (3 + kExchanges * (kResponseSegments + 3));

class ReplayAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "keepalive.pcap";
    warm_ = WriteKeepAliveCapture(path_);
  }
  std::unique_ptr<Pcap> open() {
    auto p = Pcap::OpenOffline(path_);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? std::move(*p) : nullptr;
  }
  qz::testing::TempDir dir_;
  std::string path_;
  int warm_ = 0;
};

TEST_F(ReplayAllocTest, DecodeLoopAllocatesNothing) {
  auto pcap = open();
  ASSERT_TRUE(pcap);
  Counts counts;
  CountingSource source(std::move(pcap), 1, counts);
  uint64_t payload = 0;
  source.LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
    payload += p.Payload.size();
    return false;
  });
  EXPECT_EQ(counts.frames, kFrames);
  EXPECT_EQ(counts.atEnd - counts.atMark, 0u) << "allocations while decoding";
  EXPECT_EQ(payload, uint64_t(kConnections) * kExchanges * (180 + kResponseSegments * 1448));
}

TEST_F(ReplayAllocTest, SyncSnifferAllocatesNothingPerPacketOnceConnectionsExist) {
  auto pcap = open();
  ASSERT_TRUE(pcap);
  Counts counts;
  auto source = std::make_unique<CountingSource>(std::move(pcap), warm_, counts);
  auto events = std::make_shared<query::QueryEventChan>(1024);
  const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), kServerPort};
  auto sniffer =
      tcp::TcpConnectionSniffer::New(std::move(source), {.device = {.Name = "alloc-test", .Binds = {server}}},
                                     proto::NewEsConnectionStateFactory(events));
  sniffer->syncMode = tcp::CapSync;
  auto connEvents = std::make_shared<tcp::ConnectionEventChan>(kConnections);
  sniffer->ConnectionEvent = connEvents;
  sniffer->Run(100);
  EXPECT_EQ(counts.frames, kFrames);
  EXPECT_EQ(counts.atEnd - counts.atMark, 0u)
      << "allocations over " << counts.frames - warm_ << " packets of established connections";
  // Every connection was followed from its SYN (code 1); none closed.
  connEvents->close();
  int opens = 0;
  while (auto code = connEvents->recv()) opens += *code == tcp::ConnOpenSyn;
  EXPECT_EQ(opens, kConnections);
}

}  // namespace
}  // namespace qz::capture
