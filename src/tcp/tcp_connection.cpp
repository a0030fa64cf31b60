#include "tcp/tcp_connection.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/text.h"
#include "tcp/worker_pool.h"

namespace qz::tcp {

namespace {

// Partial deliveries wait until at least this many packets are blocked behind the readable run.
constexpr uint32_t kPartialDeliveryThreshold = 17;

tcpStream& streamOf(tcpConnection& c, bool request) { return request ? c.request : c.response; }

void leaveResponse(tcpConnection& c) { c.processingResponse = false; }

template <class... A>
void trace(const tcpConnection& c, const A&... args) {
  if (c.tracing()) log::Println(args...);
}

DecoderResponse offer(tcpConnection& c, bool request, capture::Timestamp ts, TcpReader* reader) {
  return request ? c.handler->OnRequest(ts, reader) : c.handler->OnResponse(ts, reader);
}

// A copy of `p` that may stay in a stream after the call.
std::unique_ptr<TcpPacket> savedCopy(const TcpPacket& p) { return std::make_unique<TcpPacket>(p.Saved ? p : p.Save()); }

// The place of `p` among the buffered packets of `s` (which is not empty), in sequence order
// modulo 2^32 counted from the first buffered packet, so that a message crossing the wrap-around
// of the sequence space stays in order.
struct Place {
  uint32_t index;
  bool duplicate;
  bool inFront;
};
Place findPlace(const tcpStream& s, const TcpPacket& p) {
  const uint32_t base = s.packets.front()->Seq;
  if (static_cast<int32_t>(p.Seq - base) < 0) return {0, false, true};
  const uint32_t rel = p.Seq - base;
  if (s.packets.back()->Seq - base < rel) return {s.size(), false, false};
  auto it = std::lower_bound(s.packets.begin(), s.packets.end(), rel,
                             [base](const StreamPacket& sp, uint32_t r) { return sp->Seq - base < r; });
  uint32_t i = static_cast<uint32_t>(it - s.packets.begin());
  if (i < s.size() && s.packets[i]->Seq == p.Seq) return {i, true, false};
  return {i, false, i == 0};
}

std::string flagNames(uint16_t flags) {
  std::string out;
  if (flags & capture::kFlagFIN) out += "FIN ";
  if (flags & capture::kFlagSYN) out += "SYN ";
  if (flags & capture::kFlagRST) out += "RST ";
  if (flags & capture::kFlagACK) out += "ACK ";
  if (!out.empty()) out.pop_back();
  return out;
}

// Go's default text of a time, in UTC: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string formatTime(capture::Timestamp ts) {
  auto secs = std::chrono::floor<std::chrono::seconds>(ts);
  auto ns = (ts - secs).count();
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%d %H:%M:%S}", secs);
  if (ns != 0) {
    char frac[10];
    fmt::format_to_n(frac, 9, "{:09d}", ns);
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, frac + len);
  }
  fmt::format_to(std::back_inserter(out), " +0000 UTC");
  return fmt::to_string(out);
}

// Allocates blocks on 64-byte boundaries from operator new: the pointer to free is kept just in
// front of the block (operator new gives 16-byte alignment, so there are always 16 to 64 bytes).
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr size_t kLine = 64;
  static_assert(alignof(T) <= kLine);

  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}

  T* allocate(size_t n) {
    void* raw = ::operator new(n * sizeof(T) + kLine);
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kLine) & ~uintptr_t(kLine - 1);
    reinterpret_cast<void**>(at)[-1] = raw;
    return reinterpret_cast<T*>(at);
  }
  void deallocate(T* p, size_t) { ::operator delete(reinterpret_cast<void**>(p)[-1]); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<tcpConnection> NewConnection() {
  return std::allocate_shared<tcpConnection>(CacheLineAllocator<tcpConnection>());
}

int sendPartialPayload(tcpConnection& c, bool requestDirection, bool force, bool useTimestamp) {
  tcpStream& s = streamOf(c, requestDirection);
  // Each retry delivers what became readable after the previous run was removed: an unforced
  // delivery without timestamp whose "not yet" counts as "more is pending" for the caller.
  for (int depth = 0;; ++depth) {
    if (s.empty()) return 2;
    TcpReader reader(s);
    const PayloadStatsResult st = reader.PayloadStats();
    const uint32_t total = st.totalPackets, readable = st.readablePackets;
    const bool firstExhausted = total != s.size();

    capture::Timestamp ts{};
    if (useTimestamp && readable > 0) ts = s.packets[(firstExhausted ? 1 : 0) + readable - 1]->Timestamp;
    offer(c, requestDirection, ts, &reader);
    c.processingResponse = !requestDirection;

    auto traceStep = [&](const char* outcome, auto... more) {
      trace(c, "sendPartialPayload[", depth, "]  force =", runtime::FormatBool(force), "  totalPackets =", total,
            "  readablePackets =", readable, outcome, more...);
    };
    if (firstExhausted) {
      // The first packet has nothing left to read (its payload was dropped): it is done with.
      // Taking it out guarantees that repeated deliveries come to an end.
      s.packets.erase(s.packets.begin());
      if (s.empty()) {
        traceStep(" : cleared");
        return 2;
      }
      traceStep(" : sent", s.size());
      return 1;
    }
    if (!force && total - readable < kPartialDeliveryThreshold) {
      traceStep(" : fail");
      return depth == 0 ? 0 : 1;
    }
    s.packets.erase(s.packets.begin(), s.packets.begin() + readable);
    offer(c, requestDirection, ts, nullptr);
    if (s.empty()) {
      traceStep(" : discard");
      return 2;
    }
    traceStep(" : discard & retry");
    force = false;
    useTimestamp = false;
  }
}

void pushFIN(tcpConnection& c, bool reportIncompletePayload, bool firstTimestamp, bool requestComplete) {
  if (reportIncompletePayload) {
    const bool requestHadPackets = !c.request.empty();
    if (requestHadPackets) {
      bool withTs = true;
      while (sendPartialPayload(c, true, true, withTs) != 2) withTs = false;
    }
    c.request.clear();
    if (!requestComplete) {
      if (!requestHadPackets && !c.response.empty()) {
        bool withTs = firstTimestamp;
        while (sendPartialPayload(c, false, true, withTs) != 2) withTs = false;
      }
      c.handler->OnResponse(capture::Timestamp{}, nullptr);
    }
    c.response.clear();
    return;
  }
  // Single-packet messages were offered when their packet arrived; offer longer ones again.
  for (bool request : {true, false}) {
    tcpStream& s = streamOf(c, request);
    if (s.size() > 1 && !s.packets.front()->Payload.empty()) {
      for (uint32_t count = s.size();;) {
        TcpReader reader(s);
        offer(c, request, s.packets.back()->Timestamp, &reader);
        c.processingResponse = !request;
        if (s.size() < count && !s.empty()) {
          count = s.size();
          continue;
        }
        break;
      }
    }
    s.clear();
  }
}

namespace {

// A new message while neither stream holds anything: a request, or a packet inside a response,
// ends the exchange before it.
inline void resetOnEmptyStreams(tcpConnection& c, const tcpStream& self, const TcpPacket& p,
                                bool reportIncompletePayload) {
  if (p.IsRequest || c.processingResponse) {
    if (p.IsRequest != c.processingResponse && self.lastAck != p.AckSeq) {
      pushFIN(c, reportIncompletePayload, true, false);
    }
    c.handler->OnReset();
    leaveResponse(c);
  }
}

// A response that does not acknowledge the whole current request: the exchange is abandoned.
[[gnu::noinline]] void discardResponse(tcpConnection& c, const tcpStream& self, const tcpStream& other,
                                       const TcpPacket& p, uint32_t place, bool reportIncompletePayload) {
  if (c.tracing() || !self.empty() || !other.empty()) {
    log::Debugf(
        "pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={} "
        "cntOtherPackets={}",
        c.nextSequenceNumber, p.AckSeq, place, self.size(), other.size());
  }
  pushFIN(c, reportIncompletePayload, true, false);
  c.handler->OnReset();
  leaveResponse(c);
  c.nextSequenceNumber = 0;
}

// Steps 5 and 6 of pushPacket, for `p` accepted at `place` of its stream `self`: a packet that
// arrives at an empty stream is offered through a one-packet view and saved only when the handler
// keeps it; one that joins buffered packets is saved at its place without an offer. Every packet
// with payload passes here, so it is inline in both ways through pushPacket.
[[gnu::always_inline]] inline PushResult deliver(tcpConnection& c, tcpStream& self, tcpStream& other, TcpPacket& p,
                                                 uint32_t place, bool reportIncompletePayload) {
  auto offerOrKeep = [&](PushResult & result) __attribute__((always_inline))->DecoderResponse {
    if (place != 0) {
      self.packets.insert(self.packets.begin() + place, StreamPacket::Owned(savedCopy(p)));
      result.kept = true;
      return DecoderNeedMore;
    }
    const StreamPacket view = StreamPacket::Borrowed(&p);
    TcpReader reader(view);
    const DecoderResponse answer =
        p.IsRequest ? c.handler->OnRequest(p.Timestamp, &reader) : c.handler->OnResponse(p.Timestamp, &reader);
    // A response is kept unless the handler is done with it; a request only when it needs more.
    if (answer == DecoderNeedMore || (!p.IsRequest && answer != DecoderDone)) {
      self.packets.push_back(StreamPacket::Owned(savedCopy(p)));
      result.kept = true;
    }
    return answer;
  };

  PushResult result;
  if (p.IsRequest) {
    // 5. Request.
    result.gaveUp = offerOrKeep(result) == DecoderGiveUp;
    other.clear();
    leaveResponse(c);
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (p.Seq < end) {
      c.nextSequenceNumber = std::max(c.nextSequenceNumber, end);
    } else {
      c.nextSequenceNumber = end;
    }
    return result;
  }

  // 6. Response: it belongs to the current request only when it acknowledges all of it.
  if (c.nextSequenceNumber == p.AckSeq) {
    offerOrKeep(result);
    other.clear();
    c.processingResponse = true;
    return result;
  }
  discardResponse(c, self, other, p, place, reportIncompletePayload);
  return {};
}

// Every case of pushPacket; the common one has a shorter way there.
[[gnu::noinline]] PushResult pushAny(tcpConnection& c, TcpPacket& p, bool reportIncompletePayload,
                                     bool captureResponses, int streamLengthLimit) {
  tcpStream& self = streamOf(c, p.IsRequest);
  tcpStream& other = streamOf(c, !p.IsRequest);
  const bool syn = (p.Flags & capture::kFlagSYN) != 0;

  // 1. Responses only mark the end of a request when they are not captured.
  if (!captureResponses) {
    if (!syn) p.AckSeq = self.lastAck;
    if (!p.IsRequest) {
      sendPartialPayload(c, true, false, true);
      c.handler->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }

  uint32_t place = 0;
  if (!other.empty() || self.lastAck != p.AckSeq || (p.IsRequest && c.processingResponse)) {
    // 2. A new exchange (or a new message of this one) starts with this packet.
    if (!self.empty() || !other.empty()) {
      const bool selfHeld = !self.empty();
      const bool wasInResponse = c.processingResponse;
      if (p.IsRequest || selfHeld || wasInResponse) {
        pushFIN(c, reportIncompletePayload, true, false);
      } else {
        // The first packet of a response while the request waits in the other stream.
        bool complete = self.lastAck == 0;
        if (!complete && p.AckSeq > self.lastAck) {
          TcpReader reader(other);
          complete = reader.PayloadStats().readableBytes == p.AckSeq - self.lastAck;
        }
        pushFIN(c, reportIncompletePayload, true, complete);
      }
      if (p.IsRequest) {
        c.handler->OnReset();
        leaveResponse(c);
        c.nextSequenceNumber = 0;
      } else if (selfHeld) {
        trace(c, "Fixing response->response");
        c.handler->OnReset();
        leaveResponse(c);
      } else if (wasInResponse) {
        trace(c, "Reset phantom response");
        c.handler->OnReset();
        leaveResponse(c);
      }
    } else {
      resetOnEmptyStreams(c, self, p, reportIncompletePayload);
    }
    other.clear();
    self.lastAck = p.AckSeq;
    self.lastSeq = p.Seq;
    place = 0;
  } else {
    // 3. The same message continues.
    const int limit = streamLengthLimit;
    uint32_t n = self.size();
    if (reportIncompletePayload && limit > 0 && n == static_cast<uint32_t>(limit) &&
        !self.packets.front()->Payload.empty()) {
      int r = sendPartialPayload(c, p.IsRequest, true, true);
      if (r != 0 && self.size() < n) {
        trace(c, "managed to shrink packets from", n, "to", self.size());
        n = self.size();
      }
    }
    if (!self.empty() && limit != 0 && static_cast<int64_t>(n) >= limit) {
      if (self.packets.front()->Payload.empty()) return {};
      trace(c, "Overload - nuking buffer");
      for (auto& sp : self.packets) sp->Payload = {};
      return {};
    }
    if (!self.empty()) {
      Place where = findPlace(self, p);
      if (where.duplicate) {
        trace(c, "Dupe packet discarded");
        return {};
      }
      if (where.index == self.size()) self.lastSeq = p.Seq;
      if (where.inFront) {
        trace(c, "Preventing pkt prepending");
        pushFIN(c, reportIncompletePayload, false, false);
        c.handler->OnClear();
        leaveResponse(c);
        other.clear();
        c.nextSequenceNumber = 0;
        self.clear();
        where.index = 0;
      }
      place = where.index;
    } else {
      if (p.Seq == self.lastSeq && self.lastSeq != 0) {
        trace(c, "Dupe packet discarded (empty buf)");
        return {};
      }
      self.lastSeq = p.Seq;
      place = 0;
    }
  }

  // 4. A SYN restarts the connection's exchanges; it carries nothing to buffer.
  if (syn) {
    trace(c, "SYN -> push & clear");
    pushFIN(c, reportIncompletePayload, false, false);
    c.handler->OnClear();
    leaveResponse(c);
    if (p.IsRequest) c.nextSequenceNumber = p.Seq + 1;
    return {};
  }

  return deliver(c, self, other, p, place, reportIncompletePayload);
}

}  // namespace

PushResult pushPacket(tcpConnection& c, TcpPacket& p, bool reportIncompletePayload, bool captureResponses,
                      int streamLengthLimit) {
  // Most packets find nothing buffered on either side: they start a message or continue one that
  // is no duplicate, and go straight to the offer. The rest take pushAny's every step.
  tcpStream& self = streamOf(c, p.IsRequest);
  tcpStream& other = streamOf(c, !p.IsRequest);
  if (captureResponses && !(p.Flags & capture::kFlagSYN) && self.empty() && other.empty()) {
    if (self.lastAck != p.AckSeq || (p.IsRequest && c.processingResponse)) {
      resetOnEmptyStreams(c, self, p, reportIncompletePayload);
      self.lastAck = p.AckSeq;
      self.lastSeq = p.Seq;
      return deliver(c, self, other, p, 0, reportIncompletePayload);
    }
    if (p.Seq != self.lastSeq || self.lastSeq == 0) {
      self.lastSeq = p.Seq;
      return deliver(c, self, other, p, 0, reportIncompletePayload);
    }
  }
  return pushAny(c, p, reportIncompletePayload, captureResponses, streamLengthLimit);
}

void close(tcpConnection& c, bool reportIncompletePayload) {
  uint32_t status = c.syncStatus.load();
  while (status == kStatusAsync || status == kStatusAsyncGaveUp) {
    if (c.syncStatus.compare_exchange_weak(status, kStatusAsyncClosing)) {
      c.async.pool->sendEnd(c);
      return;
    }
  }
  if (status == kStatusAsyncClosing || status == kStatusClosed) return;
  try {
    if (status == kStatusSync) pushFIN(c, reportIncompletePayload, false, false);
    c.handler->OnClear();
    leaveResponse(c);
  } catch (...) {
    // A handler failing while its connection ends changes nothing: the connection is gone.
  }
  c.handler.reset();
  c.request.clear();
  c.response.clear();
  c.syncStatus.store(kStatusClosed);
}

std::string dumpPkt(const tcpConnection& c, const TcpPacket& p, const std::string& label) {
  std::string line =
      fmt::format("PKT[{}-{}]: reqLen={} rspLen={} seq:{} ackseq:{} {}->{} FLG:[{}] TS:[{}] PLD:{}:", label,
                  p.IsRequest ? "REQ" : "RSP", c.request.size(), c.response.size(), p.Seq, p.AckSeq, p.GetSrc(),
                  p.GetDst(), flagNames(p.Flags), formatTime(p.Timestamp), p.Payload.size());
  constexpr size_t kMaxLine = 2000;
  for (size_t i = 0; i < p.Payload.size(); ++i) {
    if (line.size() >= kMaxLine) {
      line += ">>>";
      break;
    }
    uint8_t b = p.Payload[i];
    line += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
  }
  if (!p.Payload.empty()) {
    line += " HEXPLD:";
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t n = std::min<size_t>(p.Payload.size(), 2000);
    for (size_t i = 0; i < n; ++i) {
      line += kHex[p.Payload[i] >> 4];
      line += kHex[p.Payload[i] & 15];
    }
  }
  if (label != "PANIC") log::Println(line);
  return line;
}

}  // namespace qz::tcp
