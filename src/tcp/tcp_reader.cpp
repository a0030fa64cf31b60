#include "tcp/tcp_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "runtime/panic.h"

namespace qz::tcp {

namespace {
uint32_t payloadLen(const TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }
}  // namespace

void StreamPacket::deleteOwned() { delete p_; }

void tcpStream::clearPackets() { packets.clear(); }

TcpReader::Taken TcpReader::take(uint32_t ix, uint32_t offset, uint8_t* dst, uint32_t n) const {
  const uint32_t count = this->count();
  if (ix >= count) return {ix, offset, 0};
  const TcpPacket& p = *at(ix);
  const uint32_t len = payloadLen(p);
  if (offset >= len && ix + 1 == count) return {ix, offset, 0};

  uint32_t first = offset < len ? std::min(len - offset, n) : 0;
  if (dst != nullptr && first > 0) std::memcpy(dst, p.Payload.data() + offset, first);
  uint32_t total = first;
  uint32_t remaining = n - first;
  uint32_t endOffset = offset + first;
  uint32_t index = ix;
  if (offset + first >= len && remaining > 0) {
    index = ix + 1;
    endOffset = 0;
  }
  if (remaining == 0) return {index, endOffset, total};

  const uint32_t ack = p.AckSeq;
  bool tookAny = false;
  while (remaining > 0 && index < count) {
    const TcpPacket& q = *at(index);
    if (!continuesRun(*at(index - 1), q, ack)) break;
    uint32_t t = std::min(payloadLen(q), remaining);
    if (dst != nullptr && t > 0) std::memcpy(dst + total, q.Payload.data(), t);
    total += t;
    remaining -= t;
    endOffset = t;
    tookAny = true;
    ++index;
  }
  // A fully taken packet is reported as (k, its length), never as (k+1, 0).
  if (tookAny) return {index - 1, endOffset, total};
  return {ix, len, total};
}

ReadResult TcpReader::Read(std::span<uint8_t> buffer) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  if (n == 0) return {0, false};
  Taken t = take(ix_, offset_, buffer.data(), n);
  if (t.count < n) return {t.count, true};
  ix_ = t.ix;
  offset_ = t.offset;
  return {n, false};
}

std::optional<uint8_t> TcpReader::ReadByte() {
  const uint32_t count = this->count();
  if (ix_ >= count) return std::nullopt;
  while (offset_ >= payloadLen(*at(ix_))) {
    const TcpPacket& cur = *at(ix_);
    if (ix_ + 1 >= count || !continuesRun(cur, *at(ix_ + 1), cur.AckSeq)) return std::nullopt;
    ++ix_;
    offset_ = 0;
  }
  return at(ix_)->Payload[offset_++];
}

std::span<const uint8_t> TcpReader::ReadSpan() {
  const uint32_t count = this->count();
  if (ix_ >= count) return {};
  while (offset_ >= payloadLen(*at(ix_))) {
    const TcpPacket& cur = *at(ix_);
    if (ix_ + 1 >= count || !continuesRun(cur, *at(ix_ + 1), cur.AckSeq)) return {};
    ++ix_;
    offset_ = 0;
  }
  std::span<const uint8_t> rest = at(ix_)->Payload.subspan(offset_);
  offset_ = payloadLen(*at(ix_));
  return rest;
}

ReadResult TcpReader::Seek(int64_t distance, int whence) {
  if (whence != 0 && whence != 1) return {0, true};
  if (whence == 0) ix_ = offset_ = 0;
  const uint32_t n = static_cast<uint32_t>(distance);
  Taken t = take(ix_, offset_, nullptr, n);
  if (t.count < n) return {t.count, true};
  ix_ = t.ix;
  offset_ = t.offset;
  return {n, false};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const uint32_t count = this->count();
  if (ix_ >= count) return {};
  const TcpPacket& start = *at(ix_);
  const uint32_t len = payloadLen(start);
  const uint32_t rest = offset_ < len ? len - offset_ : 0;
  PayloadStatsResult r;
  r.totalPackets = count - ix_ - (rest == 0 ? 1 : 0);
  r.readablePackets = rest > 0 ? 1 : 0;
  r.readableBytes = rest;
  for (uint32_t k = ix_ + 1; k < count; ++k) {
    const TcpPacket& q = *at(k);
    if (!continuesRun(*at(k - 1), q, start.AckSeq)) break;
    if (!q.Payload.empty()) ++r.readablePackets;
    r.readableBytes += payloadLen(q);
  }
  return r;
}

void TcpReader::validate() const {
  const uint32_t count = this->count();
  if (ix_ == count && offset_ == 0) return;
  if (ix_ >= count) {
    throw runtime::Panic(fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix_, count, offset_));
  }
  const TcpPacket* p = at(ix_).get();
  if (p == nullptr) {
    throw runtime::Panic(
        fmt::format("validateStream ix={} len(packets)={} packets[ix] == nil ; ofs={}", ix_, count, offset_));
  }
  if (offset_ > payloadLen(*p)) {
    throw runtime::Panic(fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}", ix_, count,
                                     offset_, payloadLen(*p)));
  }
}

std::string TcpReader::GetOrigin() const {
  const TcpPacket* first = First();
  return first != nullptr ? first->GetSrc() : "";
}

}  // namespace qz::tcp
