// Stream processing of one connection fed with arbitrary packet sequences: any order, flags,
// sequence and acknowledgement numbers, payload sizes and handler answers, with a handler that
// reads the offered bytes every way a handler can. Checks, besides memory safety: the reader's
// operations agree with each other and never pass the readable run, no stream grows past the
// stream-length limit, and no record borrowed from the capture loop stays in a stream after a call.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/tcp_packet.h"
#include "runtime/panic.h"
#include "tcp/connection_handler.h"
#include "tcp/tcp_connection.h"

namespace {

using qz::capture::TcpPacket;
using namespace qz::tcp;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Input bytes, read front to back; zeros once exhausted.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
};

class FuzzHandler : public TcpConnectionHandler {
 public:
  explicit FuzzHandler(Input& in) : in_(in) {}
  void OnClear() override {}
  void OnConninfo(const qz::telemetry::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(qz::capture::Timestamp, TcpReader* r) override { return offer(r); }
  DecoderResponse OnResponse(qz::capture::Timestamp, TcpReader* r) override { return offer(r); }

 private:
  DecoderResponse offer(TcpReader* r) {
    uint8_t op = in_.u8();
    if (r != nullptr) exercise(*r, op);
    return static_cast<DecoderResponse>(op & 3);  // 3 is outside the contract: treated as done
  }

  void exercise(TcpReader& r, uint8_t op) {
    const PayloadStatsResult st = r.PayloadStats();
    check(st.readablePackets <= st.totalPackets + 1);
    const uint32_t n = st.readableBytes;
    std::vector<uint8_t> all(n + 1);
    // Reading one byte more than readable fails, copies exactly the readable bytes and stays put.
    ReadResult over = r.Read(std::span(all.data(), n + 1));
    check(over.eof && over.count == n && r.Position() == Offset{0, 0});
    if (n > 0) {
      ReadResult exact = r.Read(std::span(all.data(), n));
      check(!exact.eof && exact.count == n);
      check(!r.ReadByte().has_value());
    }
    // Byte by byte from the start gives the same bytes.
    check(r.Seek(0, 0) == (ReadResult{0, false}));
    for (uint32_t i = 0; i < n; ++i) {
      auto b = r.ReadByte();
      check(b.has_value() && *b == all[i]);
    }
    check(!r.ReadByte().has_value());
    // Seeking within the run works; past it fails without moving.
    uint32_t skip = n ? (op >> 2) % (n + 1) : 0;
    check(r.Seek(skip, 0) == (ReadResult{skip, false}));
    const Offset at = r.Position();
    check(r.Seek(int64_t(n - skip) + 1, 1) == (ReadResult{n - skip, true}));
    check(r.Position() == at);
    check(r.PayloadStats().readableBytes == n - skip);
    if (op & 0x80) {
      // A saved position restored into the reader; an invalid one is a panic by contract.
      r.Restore(Offset{in_.u8() % 4u, in_.u8() % 80u});
    }
  }

  Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> payloadBytes = [] {
    std::vector<uint8_t> v(256);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
  }();
  Input in{data, size};
  const uint8_t config = in.u8();
  const bool rip = config & 1;
  const bool captureResponses = config & 2;
  const int limit = int((config >> 2) & 7) - 1;  // -1 .. 6: negative, disabled and small limits

  auto conn = std::make_unique<tcpConnection>();
  conn->handler = std::make_unique<FuzzHandler>(in);
  uint32_t next[2] = {1000, 5000};  // expected next Seq per direction: makes contiguity likely
  TcpPacket p;
  for (int steps = 0; in.n > 0 && steps < 2000; ++steps) {
    const uint8_t kind = in.u8();
    const bool request = kind & 1;
    uint32_t seq = (kind & 2) ? in.u32() : next[!request] + int8_t(in.u8());
    uint32_t ack = (kind & 4) ? in.u32() : next[request];
    const uint32_t len = in.u8() % 64;
    p = TcpPacket{};
    p.IsRequest = request;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = (kind & 8) ? qz::capture::kFlagSYN : qz::capture::kFlagACK;
    p.Timestamp = qz::capture::Timestamp(std::chrono::nanoseconds(steps + 1));
    p.Payload = std::span(payloadBytes.data() + (seq & 127), len);
    next[!request] = seq + len;
    try {
      switch (kind >> 4) {
        case 0: sendPartialPayload(*conn, request, kind & 0x20, true); break;
        case 1: pushFIN(*conn, rip, true, kind & 0x40); break;
        default: pushPacket(*conn, p, rip, captureResponses, limit); break;
      }
    } catch (const qz::runtime::Panic&) {
      // A handler's broken invariant ends the connection, as it ends the sniffer's connection.
      close(*conn, rip);
      conn = std::make_unique<tcpConnection>();
      conn->handler = std::make_unique<FuzzHandler>(in);
    }
    for (const tcpStream* s : {&conn->request, &conn->response}) {
      if (limit > 0) check(s->size() <= uint32_t(limit));
      if (limit < 0) check(s->size() <= 1);
      for (const auto& sp : s->packets) check(sp.owned() && sp->Saved);
    }
  }
  close(*conn, rip);
  check(conn->request.empty() && conn->response.empty());
  return 0;
}
