// Proves that the per-packet path allocates nothing once a connection exists: established
// Elasticsearch connections exchange requests and responses through a sync-mode sniffer with the
// agent's own handler, while every global operator new of the process is counted.
#include <gtest/gtest.h>

#include <vector>

#include "capture/pcap.h"
#include "proto/es_connection_state.h"
#include "support/alloc_counter.h"
#include "tcp/connection_sniffer.h"

namespace qz::tcp {
namespace {

using capture::kFlagACK;
using capture::kFlagPSH;
using capture::kFlagSYN;

// Generates `conns` connections from 10.0.0.9 to 10.0.0.5:9200 into one reused record, the way
// the capture loop does: handshakes, then rounds of request, ACK, response, ACK. Allocations are
// counted during the rounds after `warmRounds`.
class ExchangeSource : public capture::TcpPacketGenerator {
 public:
  // What the replay saw; kept by the test, since the sniffer drops its source when Run ends.
  struct Counts {
    long allocations = -1;
    uint64_t packets = 0;
  };
  ExchangeSource(int conns, int warmRounds, int rounds, Counts* counts)
      : conns_(conns), warm_(warmRounds), rounds_(rounds), counts_(counts) {
    payload_.assign(300, 'x');
  }

  void BreakLoop() override {}
  void Close() override {}
  int Datalink() override { return 1; }
  runtime::Result<capture::Stat> GetStats() override { return capture::Stat{}; }
  runtime::Result<uint32_t> Setfilter(const std::string&) override { return 1u; }

  void LoopWithCallbackAllocless(int, capture::LoopCallback cb) override {
    std::vector<uint32_t> cseq(conns_), sseq(conns_);
    for (int i = 0; i < conns_; ++i) {
      cseq[i] = 1000u * i;
      sseq[i] = 4294960000u + 7u * i;  // server sequence numbers wrap around during the rounds
      emit(cb, i, true, cseq[i], 0, kFlagSYN, 0);
      emit(cb, i, false, sseq[i], cseq[i] + 1, kFlagSYN | kFlagACK, 0);
      ++cseq[i], ++sseq[i];
      emit(cb, i, true, cseq[i], sseq[i], kFlagACK, 0);
    }
    uint64_t start = 0;
    for (int round = 0; round < warm_ + rounds_; ++round) {
      if (round == warm_) start = alloc_counter::ProcessAllocations();
      for (int i = 0; i < conns_; ++i) {
        const uint32_t req = 120 + round % 50, rsp = 200 + i % 90;
        emit(cb, i, true, cseq[i], sseq[i], kFlagACK | kFlagPSH, req);
        cseq[i] += req;
        emit(cb, i, false, sseq[i], cseq[i], kFlagACK, 0);
        emit(cb, i, false, sseq[i], cseq[i], kFlagACK | kFlagPSH, rsp);
        sseq[i] += rsp;
        emit(cb, i, true, cseq[i], sseq[i], kFlagACK, 0);
        if (round >= warm_) counts_->packets += 4;
      }
    }
    counts_->allocations = static_cast<long>(alloc_counter::ProcessAllocations() - start);
  }

 private:
  void emit(capture::LoopCallback& cb, int conn, bool toServer, uint32_t seq, uint32_t ack, uint16_t flags,
            uint32_t len) {
    const uint32_t client = 0x0900000A + (uint32_t(conn / 60000) << 16), server = 0x0500000A;
    const uint16_t port = uint16_t(1024 + conn % 60000);
    capture::TcpPacket& p = record_;
    p.SrcAddr0 = toServer ? client : server;
    p.DstAddr0 = toServer ? server : client;
    p.Source = toServer ? port : 9200;
    p.Dest = toServer ? 9200 : port;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.HeaderLen = 52;
    p.IsIPv4 = true;
    p.Saved = false;
    p.Timestamp += std::chrono::microseconds(3);
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload_.data()), len);
    cb(p);
  }
  int conns_, warm_, rounds_;
  Counts* counts_;
  std::string payload_;
  capture::TcpPacket record_;
};

TEST(SnifferAllocTest, EstablishedConnectionsAllocateNothing) {
  // The counter sees what the process allocates.
  const uint64_t before = alloc_counter::ProcessAllocations();
  auto* probe = new std::vector<int>(100);
  delete probe;
  ASSERT_GE(alloc_counter::ProcessAllocations() - before, 2u);

  ExchangeSource::Counts counts;
  auto source = std::make_unique<ExchangeSource>(2000, 2, 20, &counts);
  auto events = std::make_shared<ConnectionEventChan>(4096);
  auto queryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueCapacity);
  const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), 9200};
  auto sniffer = TcpConnectionSniffer::New(std::move(source), {.device = {.Name = "alloc0", .Binds = {server}}},
                                           proto::NewEsConnectionStateFactory(queryEvents));
  sniffer->ConnectionEvent = events;
  sniffer->syncMode = CapSync;
  auto [req0, rsp0] = sniffer->GetGlobalStats();
  sniffer->Run(8000);
  auto [req1, rsp1] = sniffer->GetGlobalStats();

  EXPECT_EQ(counts.allocations, 0) << "allocations while replaying " << counts.packets << " packets";
  EXPECT_EQ(counts.packets, 2000u * 20 * 4);
  EXPECT_EQ(events->size(), 2000u);  // one open per connection, no closes
  EXPECT_GT(req1 - req0, 2000u * 22 * 120);
  EXPECT_GT(rsp1 - rsp0, 2000u * 22 * 200);
}

}  // namespace
}  // namespace qz::tcp
