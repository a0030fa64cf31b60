// The connection sniffer over many interleaved connections: dispatch, the bounded connection table
// with its least-recently-used eviction, and per-connection processing inline (sync), on the worker
// pool (async) or switching between them (auto), with a small table. The input is a script of
// packets: a configuration byte, then per packet a byte choosing the client (16 of them, IPv4 or
// IPv6), the direction and the flags, a byte moving the sequence number and a payload length with
// that many bytes. The handler reads what it is offered and answers from the first byte it reads
// (need more, done, give up, or a broken invariant when the configuration allows one). Checks,
// besides memory safety and data races: the table never holds more than its capacity, and the
// connection events add up to what the table holds when the packets end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/pcap.h"
#include "capture/tcp_packet.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "runtime/panic.h"
#include "tcp/connection_handler.h"
#include "tcp/connection_sniffer.h"
#include "tcp/tcp_reader.h"

namespace {

using namespace qz;
using capture::TcpPacket;
using tcp::DecoderResponse;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads everything offered; the first byte decides the answer.
class ConsumingHandler : public tcp::TcpConnectionHandler {
 public:
  explicit ConsumingHandler(bool panics) : panics_(panics) {}
  void OnClear() override {}
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(capture::Timestamp, tcp::TcpReader* r) override { return offer(r); }
  DecoderResponse OnResponse(capture::Timestamp, tcp::TcpReader* r) override { return offer(r); }

 private:
  DecoderResponse offer(tcp::TcpReader* r) {
    if (r == nullptr) return tcp::DecoderDone;
    uint8_t buf[256];
    uint32_t n = r->PayloadStats().readableBytes;
    uint8_t first = 0;
    for (bool begin = true; n > 0; begin = false) {
      uint32_t chunk = std::min<uint32_t>(n, sizeof buf);
      auto got = r->Read(std::span(buf, chunk));
      check(!got.eof && got.count == chunk);
      if (begin) first = buf[0];
      n -= chunk;
    }
    switch (first % 8) {
      case 0: return tcp::DecoderNeedMore;
      case 1: return tcp::DecoderGiveUp;
      case 2:
        if (panics_) throw runtime::Panic("handler invariant broken");
        return tcp::DecoderDone;
      default: return tcp::DecoderDone;
    }
  }
  bool panics_;
};

// Replays the packets through one reused record, as the capture loop does, and notes the table's
// size when they are over.
class ScriptSource : public capture::TcpPacketGenerator {
 public:
  std::vector<TcpPacket> packets;
  std::atomic<uint32_t>* tableAtEnd = nullptr;
  std::weak_ptr<tcp::TcpConnectionSniffer> sniffer;
  uint32_t maxConn = 0;

  void BreakLoop() override {}
  void Close() override {}
  int Datalink() override { return DLT_EN10MB; }
  runtime::Result<capture::Stat> GetStats() override { return capture::Stat{}; }
  void LoopWithCallbackAllocless(int, capture::LoopCallback callback) override {
    auto s = sniffer.lock();
    for (const auto& p : packets) {
      record_ = p;
      if (callback(record_)) break;
      check(s->TableSize() <= maxConn);
    }
    *tableAtEnd = s->TableSize();
  }
  runtime::Result<uint32_t> Setfilter(const std::string&) override { return 0u; }

 private:
  TcpPacket record_;
};

uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::DISABLED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const uint8_t config = next();
  const auto mode = tcp::CapSyncMode(config % 3);
  const uint32_t maxConn = 1 + ((config >> 2) & 7);
  const bool captureResponses = config & 0x20;
  const bool panics = config & 0x40;
  const bool reportIncomplete = config & 0x80;

  const uint32_t server4 = V4(10, 0, 0, 5);
  const uint32_t server6[4] = {0xfd, 0, 0, V4(0, 0, 0, 5)};
  const std::vector<net::TCPAddr> bindings = {{net::IP::V4(10, 0, 0, 5), 9200}, {*net::IP::Parse("fd00::5"), 9200}};

  auto source = std::make_unique<ScriptSource>();
  ScriptSource& script = *source;
  uint32_t nextSeq[16][2] = {};
  for (int i = 0; i < 16; ++i) nextSeq[i][0] = 1000u * i, nextSeq[i][1] = 7000u * i;
  for (int n = 0; at < size && n < 2000; ++n) {
    const uint8_t kind = next();
    const int client = kind & 15;
    const bool request = kind & 0x10;
    const bool v6 = client >= 12;
    static constexpr uint16_t kFlags[4] = {capture::kFlagACK | capture::kFlagPSH, capture::kFlagSYN,
                                           capture::kFlagFIN | capture::kFlagACK, capture::kFlagRST};
    uint16_t flags = kFlags[(kind >> 5) & 3];
    if (kind & 0x80) flags = capture::kFlagACK | capture::kFlagPSH;  // data is the common case
    const int8_t shift = int8_t(next());
    const size_t len = std::min<size_t>(next() % 48, size - at);
    TcpPacket p;
    p.IsIPv4 = !v6;
    const uint32_t clientAddr = V4(10, 0, 1, uint8_t(client));
    const uint16_t clientPort = uint16_t(40000 + client);
    auto setAddrs = [&](uint32_t* dst, uint32_t* src) {
      if (v6) {
        dst[0] = server6[0], dst[1] = server6[1], dst[2] = server6[2], dst[3] = server6[3];
        src[0] = 0xfd, src[1] = 0, src[2] = 0, src[3] = clientAddr;
      } else {
        dst[0] = server4;
        src[0] = clientAddr;
      }
    };
    uint32_t server[4] = {}, peer[4] = {};
    setAddrs(server, peer);
    const uint32_t* dst = request ? server : peer;
    const uint32_t* src = request ? peer : server;
    p.DstAddr0 = dst[0], p.DstAddr1 = dst[1], p.DstAddr2 = dst[2], p.DstAddr3 = dst[3];
    p.SrcAddr0 = src[0], p.SrcAddr1 = src[1], p.SrcAddr2 = src[2], p.SrcAddr3 = src[3];
    p.Source = request ? clientPort : 9200;
    p.Dest = request ? 9200 : clientPort;
    uint32_t& seq = nextSeq[client][request ? 0 : 1];
    p.Seq = seq + uint32_t(int32_t(shift) * ((shift & 1) ? 1 : 1000));
    p.AckSeq = nextSeq[client][request ? 1 : 0];
    seq = p.Seq + uint32_t(len);
    p.Flags = flags;
    p.HeaderLen = v6 ? 60 : 40;
    p.Timestamp = capture::Timestamp(std::chrono::milliseconds(n + 1));
    p.Payload = std::span(data + at, len);
    at += len;
    script.packets.push_back(p);
  }

  auto events = std::make_shared<tcp::ConnectionEventChan>(2 * script.packets.size() + 16);
  std::atomic<uint32_t> tableAtEnd{0};
  script.tableAtEnd = &tableAtEnd;
  script.maxConn = maxConn;
  const capture::CaptureSettings settings{
      .device = {.Name = "fuzz", .Binds = bindings}, .supportIPv6 = true, .captureResponses = captureResponses};
  auto sniffer = tcp::TcpConnectionSniffer::New(std::move(source), settings,
                                                [panics] { return std::make_unique<ConsumingHandler>(panics); });
  script.sniffer = sniffer;
  sniffer->syncMode = mode;
  sniffer->reportIncompletePayload = reportIncomplete;
  sniffer->ConnectionEvent = events;
  sniffer->asyncWorkers = 2;
  sniffer->firstWait = std::chrono::milliseconds(1);
  sniffer->longestUnforcedWait = std::chrono::milliseconds(3);
  sniffer->Run(maxConn);
  check(sniffer->TableSize() == 0);

  events->close();
  int64_t open = 0, closed = 0;
  while (auto e = events->recv()) {
    if (*e == tcp::ConnOpenSyn || *e == tcp::ConnOpenNoSyn) ++open;
    else if (*e >= tcp::ConnCloseFin && *e <= tcp::ConnCloseDecoder) ++closed;
  }
  // A connection whose handler broke an invariant leaves the count without a close report.
  if (panics) check(open - closed >= int64_t(tableAtEnd.load()));
  else check(open - closed == int64_t(tableAtEnd.load()));
  return 0;
}
