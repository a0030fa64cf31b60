#pragma once
// Stream buffers and their reader. A tcpStream holds the not yet consumed packets of one direction
// of one connection, in ascending Seq order. Protocol handlers never see packets: they get a
// TcpReader, which reads the payload bytes across packet boundaries, but only along the readable
// run: from the current position on, as long as each next packet carries the same AckSeq as the
// packet where the read started (the same message) and starts exactly where the previous one ends
// (no gap), sequence numbers taken modulo 2^32. No operation reads past the readable run.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/tcp_packet.h"

namespace qz::tcp {

using capture::TcpPacket;

// One buffered packet: either a record borrowed for the duration of one processing call (the
// capture loop's own record, which is only valid during its callback) or a saved copy that the
// stream owns.
class StreamPacket {
 public:
  static StreamPacket Borrowed(TcpPacket* p) { return StreamPacket(p, false); }
  static StreamPacket Owned(std::unique_ptr<TcpPacket> p) { return StreamPacket(p.release(), true); }

  StreamPacket(StreamPacket&& o) noexcept : p_(std::exchange(o.p_, nullptr)), owned_(o.owned_) {}
  StreamPacket& operator=(StreamPacket&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      owned_ = o.owned_;
    }
    return *this;
  }
  ~StreamPacket() { reset(); }

  TcpPacket* get() const { return p_; }
  TcpPacket* operator->() const { return p_; }
  TcpPacket& operator*() const { return *p_; }
  bool owned() const { return owned_; }

 private:
  StreamPacket(TcpPacket* p, bool owned) : p_(p), owned_(owned) {}
  // Only the test is inline: a borrowed view, made for every offer of a packet, then ends at no
  // cost.
  void reset() {
    if (owned_) deleteOwned();
    p_ = nullptr;
  }
  void deleteOwned();
  TcpPacket* p_ = nullptr;
  bool owned_ = false;
};

// One direction of one connection.
struct tcpStream {
  std::vector<StreamPacket> packets;  // ascending Seq, no two alike
  uint32_t lastAck = 0;               // AckSeq of the message being collected in this direction
  uint32_t lastSeq = 0;               // Seq of the newest packet accepted at the end; drops duplicates

  uint32_t size() const { return static_cast<uint32_t>(packets.size()); }
  bool empty() const { return packets.empty(); }
  // Keeps the vector's capacity: no allocation next time. Most calls find it empty already, so
  // only that test is inline.
  void clear() {
    if (!packets.empty()) clearPackets();
  }

 private:
  void clearPackets();
};

// A position saved by a handler between calls.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool operator==(const Offset&) const = default;
};

// What Read and Seek did: the bytes copied or skipped, and whether the readable run ended first.
struct ReadResult {
  uint32_t count = 0;
  bool eof = false;  // end of data: the position did not move
  bool operator==(const ReadResult&) const = default;
};

// PayloadStats: (a) packets from the current one to the end, not counting an exhausted current
// one; (b) packets of the readable run that still hold unread bytes; (c) readable bytes.
struct PayloadStatsResult {
  uint32_t totalPackets = 0;
  uint32_t readablePackets = 0;
  uint32_t readableBytes = 0;
  bool operator==(const PayloadStatsResult&) const = default;
};

class TcpReader {
 public:
  explicit TcpReader(const tcpStream& stream) : stream_(&stream) {}
  // A reader over one packet that is not buffered: the offer of a packet that arrives at an
  // empty stream, which most handlers consume at once.
  explicit TcpReader(const StreamPacket& only) : only_(&only) {}

  // All or nothing: fills the whole buffer and advances, or copies what is readable into the start
  // of the buffer, stays put and reports end of data. An empty buffer reads (0, no end).
  ReadResult Read(std::span<uint8_t> buffer);
  // The next byte of the readable run, or nothing at its end.
  std::optional<uint8_t> ReadByte();
  // The rest of the current packet's payload along the readable run, without copying: the bytes
  // stay valid as long as the packet does. Advances past them; empty at the end of the run.
  std::span<const uint8_t> ReadSpan();
  // Skips `distance` bytes (taken as an unsigned 32-bit count) of the readable run, from the start
  // (whence 0; the position is reset first) or from the current position (whence 1). When fewer
  // bytes are readable: (available, end) without moving. Other whence values: (0, end).
  ReadResult Seek(int64_t distance, int whence);
  PayloadStatsResult PayloadStats() const;

  Offset Position() const { return {ix_, offset_}; }
  // Moves to a saved position and validates it: a position past the buffer or past its packet's
  // payload is a programming error and panics.
  void Restore(const Offset& position) {
    ix_ = position.packetIx;
    offset_ = position.packetOffset;
    // The usual valid positions are told here, on every offer; the rest is judged out of line.
    if (ix_ < count()) {
      const TcpPacket* p = at(ix_).get();
      if (p != nullptr && offset_ <= p->Payload.size()) return;
    } else if (ix_ == count() && offset_ == 0) {
      return;
    }
    validate();
  }

  // The source endpoint of the first buffered packet (the peer that sent this stream), or "".
  std::string GetOrigin() const;
  // The first buffered packet, or nullptr.
  const TcpPacket* First() const { return count() > 0 ? at(0).get() : nullptr; }

 private:
  struct Taken {
    uint32_t ix, offset, count;
  };
  // The reading primitive behind Read and Seek: takes up to `n` bytes of the readable run from
  // (ix, offset), copying them to `dst` when given. Does not move the reader.
  Taken take(uint32_t ix, uint32_t offset, uint8_t* dst, uint32_t n) const;
  void validate() const;
  uint32_t count() const { return stream_ != nullptr ? stream_->size() : 1; }
  const StreamPacket& at(uint32_t i) const { return stream_ != nullptr ? stream_->packets[i] : *only_; }

  const tcpStream* stream_ = nullptr;
  const StreamPacket* only_ = nullptr;  // the one packet, when there is no stream
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

// Whether `next` continues `prev` in the same message (the readable-run rule).
inline bool continuesRun(const TcpPacket& prev, const TcpPacket& next, uint32_t ack) {
  return next.AckSeq == ack && static_cast<uint32_t>(prev.Seq + static_cast<uint32_t>(prev.Payload.size())) == next.Seq;
}

}  // namespace qz::tcp

// %v of an Offset: "{ix offset}".
template <>
struct fmt::formatter<qz::tcp::Offset> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qz::tcp::Offset& o, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", o.packetIx, o.packetOffset);
  }
};
