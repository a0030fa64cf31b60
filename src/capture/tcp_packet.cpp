#include "capture/tcp_packet.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#include "net/endpoint.h"

namespace qz::capture {
namespace {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// Four bytes as they lie in memory: the first byte stays the lowest-addressed one.
inline uint32_t raw32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint16_t kEtherIPv4 = 0x0800, kEtherIPv6 = 0x86DD;
constexpr bool isVlanTag(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

constexpr size_t kEthernetHeader = 14, kSllHeader = 16, kSll2Header = 20, kNullHeader = 4, kVlanTag = 4;
constexpr size_t kIPv4MinHeader = 20, kIPv6Header = 40, kTcpMinHeader = 20;
constexpr uint8_t kProtoTcp = 6;

// The TCP header and payload; `tcp` has at least `tcpLen` captured bytes.
inline void decodeTcp(const uint8_t* tcp, size_t tcpLen, size_t payloadLen, TcpPacket& pkt) {
  pkt.Source = be16(tcp);
  pkt.Dest = be16(tcp + 2);
  pkt.Seq = be32(tcp + 4);
  pkt.AckSeq = be32(tcp + 8);
  pkt.Flags = be16(tcp + 12) & 0x1FF;
  pkt.Payload = std::span<const uint8_t>(tcp + tcpLen, payloadLen);
}

// Frames whose headers or datagram run past the captured bytes count as "short": they are
// truncated captures as far as the decoder can tell. Almost every frame comes here, so the
// decoder is inline in each caller, and the record is written only once the frame is known good.
[[gnu::always_inline]] inline DecodeResult decodeIPv4(const uint8_t* data, size_t n, size_t off, TcpPacket& pkt) {
  if (off + kIPv4MinHeader > n) return kDecodeShort;
  const uint8_t* ip = data + off;
  // Version 4 with a header length (IHL) of 5 to 15 words, carrying TCP.
  if (uint8_t(ip[0] - 0x45) > 0x0A || ip[9] != kProtoTcp) return kDecodeInvIp4;
  const size_t ipLen = size_t(ip[0] & 0x0F) * 4;
  if (off + ipLen + kTcpMinHeader > n) return kDecodeShort;
  const uint8_t* tcp = ip + ipLen;
  const size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < kTcpMinHeader) return kDecodeInvTcp4;
  const size_t total = be16(ip + 2);
  if (total < ipLen + tcpLen) return kDecodeInv4;
  if (off + total > n) return kDecodeShort;
  pkt.DstAddr0 = raw32(ip + 16);
  pkt.DstAddr1 = pkt.DstAddr2 = pkt.DstAddr3 = 0;
  pkt.SrcAddr0 = raw32(ip + 12);
  pkt.SrcAddr1 = pkt.SrcAddr2 = pkt.SrcAddr3 = 0;
  pkt.HeaderLen = uint16_t(ipLen + tcpLen);
  decodeTcp(tcp, tcpLen, total - ipLen - tcpLen, pkt);
  return kDecodeOk;
}

DecodeResult decodeIPv6(const uint8_t* data, size_t n, size_t off, TcpPacket& pkt) {
  pkt.IsIPv4 = false;
  if (off + kIPv6Header > n) return kDecodeShort;
  const uint8_t* ip = data + off;
  if ((ip[0] >> 4) != 6 || ip[6] != kProtoTcp) return kDecodeInvIp6;
  pkt.SrcAddr0 = raw32(ip + 8);
  pkt.SrcAddr1 = raw32(ip + 12);
  pkt.SrcAddr2 = raw32(ip + 16);
  pkt.SrcAddr3 = raw32(ip + 20);
  pkt.DstAddr0 = raw32(ip + 24);
  pkt.DstAddr1 = raw32(ip + 28);
  pkt.DstAddr2 = raw32(ip + 32);
  pkt.DstAddr3 = raw32(ip + 36);
  if (off + kIPv6Header + kTcpMinHeader > n) return kDecodeShort;
  const uint8_t* tcp = ip + kIPv6Header;
  size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < kTcpMinHeader) return kDecodeInvTcp6;
  size_t payloadField = be16(ip + 4);
  if (payloadField < tcpLen) return kDecodeInv6;
  if (off + kIPv6Header + payloadField > n) return kDecodeShort;
  pkt.HeaderLen = uint16_t(kIPv6Header + tcpLen);
  decodeTcp(tcp, tcpLen, payloadField - tcpLen, pkt);
  return kDecodeOk;
}

DecodeResult decodeByType(const uint8_t* data, size_t n, size_t off, uint16_t type, TcpPacket& pkt) {
  return type == kEtherIPv6 ? decodeIPv6(data, n, off, pkt) : decodeIPv4(data, n, off, pkt);
}

DecodeResult decodeSll(const uint8_t* data, size_t n, TcpPacket& pkt) {
  // Each VLAN tag moves the frame start by 4 bytes; the loop ends because `base` grows towards n.
  for (size_t base = 0;; base += kVlanTag) {
    if (base + kSllHeader > n) return kDecodeShort;
    uint16_t proto = be16(data + base + 14);
    if (proto == kEtherIPv4 || proto == kEtherIPv6) return decodeByType(data, n, base + kSllHeader, proto, pkt);
    if (isVlanTag(proto)) continue;
    // An unknown protocol followed by an IP type: a tag the capturing side did not name.
    if (base + kSllHeader + kVlanTag > n) return kDecodeSll;
    uint16_t next = be16(data + base + 18);
    if (next != kEtherIPv4 && next != kEtherIPv6) return kDecodeSll;
  }
}

// The second cooked form leads with its protocol; VLAN tags follow the 20-byte header, each a
// tag control word and the next protocol, as in the first form.
DecodeResult decodeSll2(const uint8_t* data, size_t n, TcpPacket& pkt) {
  if (n < kSll2Header) return kDecodeShort;
  uint16_t proto = be16(data);
  for (size_t off = kSll2Header;; off += kVlanTag) {
    if (proto == kEtherIPv4 || proto == kEtherIPv6) return decodeByType(data, n, off, proto, pkt);
    if (off + kVlanTag > n) return isVlanTag(proto) ? kDecodeShort : kDecodeSll;
    uint16_t next = be16(data + off + 2);
    // An unknown protocol followed by an IP type: a tag the capturing side did not name.
    if (!isVlanTag(proto) && next != kEtherIPv4 && next != kEtherIPv6) return kDecodeSll;
    proto = next;
  }
}

DecodeResult decodeEthernet(const uint8_t* data, size_t n, TcpPacket& pkt) {
  for (size_t base = 0;; base += kVlanTag) {
    if (base + kEthernetHeader > n) return kDecodeShort;
    uint16_t type = be16(data + base + 12);
    if (type == kEtherIPv4 || type == kEtherIPv6) return decodeByType(data, n, base + kEthernetHeader, type, pkt);
    if (type == 0x0000) return decodeIPv4(data, n, base + 16, pkt);
    if (!isVlanTag(type)) return kDecodeEth;
  }
}

DecodeResult decodeNull(const uint8_t* data, size_t n, TcpPacket& pkt) {
  if (n < kNullHeader) return kDecodeShort;
  uint32_t family;  // host byte order of the capturing machine
  std::memcpy(&family, data, 4);
  if (family == 2) return decodeIPv4(data, n, kNullHeader, pkt);
  if (family == 24 || family == 28 || family == 30) return decodeIPv6(data, n, kNullHeader, pkt);
  return kDecodeBsd;
}

// Raw IP: the version nibble tells IPv4 from IPv6.
DecodeResult decodeRaw(const uint8_t* data, size_t n, TcpPacket& pkt) {
  if (n < 1) return kDecodeShort;
  return (data[0] >> 4) == 6 ? decodeIPv6(data, n, 0, pkt) : decodeIPv4(data, n, 0, pkt);
}

// "a.b.c.d:port", written by hand: a decoding connection names its client once, and the
// general formatter cost several times the rest of that connection's set-up.
std::string ipv4Endpoint(const uint8_t b[4], uint16_t port) {
  char text[sizeof "255.255.255.255:65535"];
  char* p = text;
  char* const end = text + sizeof text;
  for (int i = 0; i < 4; ++i) {
    p = std::to_chars(p, end, b[i]).ptr;
    *p++ = i < 3 ? '.' : ':';
  }
  p = std::to_chars(p, end, port).ptr;
  return std::string(text, p);
}

std::string endpoint(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  uint8_t b[16];
  std::memcpy(b, &a0, 4);
  if (ipv4) return ipv4Endpoint(b, port);
  std::memcpy(b + 4, &a1, 4);
  std::memcpy(b + 8, &a2, 4);
  std::memcpy(b + 12, &a3, 4);
  return fmt::format("[{}]:{}", FormatIPv6(b), port);
}

}  // namespace

DecodeResult NewPacketAllocless(const struct pcap_pkthdr& hdr, const uint8_t* data, int linkType, TcpPacket& pkt) {
  size_t n = hdr.caplen;
  if (hdr.caplen != hdr.len) {
    // Linux cooked captures may count their header (16 or 20 bytes) in the captured length only.
    bool cookedHeader = (linkType == kLinkLinuxSll && uint64_t(hdr.caplen) == uint64_t(hdr.len) + kSllHeader) ||
                        (linkType == kLinkLinuxSll2 && uint64_t(hdr.caplen) == uint64_t(hdr.len) + kSll2Header);
    if (!cookedHeader) return hdr.caplen < hdr.len ? kDecodeShort : kDecodeLong;
  }
  // Unsigned arithmetic: a corrupt header may hold any time, and wrapping beats overflow.
  uint64_t nanos = uint64_t(hdr.ts.tv_sec) * 1000000000u + uint64_t(hdr.ts.tv_usec) * 1000u;
  pkt.Timestamp = Timestamp(std::chrono::nanoseconds(int64_t(nanos)));
  pkt.IsIPv4 = true;
  // Untagged IPv4 over Ethernet, most of what a server sees, goes straight to the IP decoder (with
  // room for the IP header checked here at once; shorter frames take the general way to "short").
  if (linkType == kLinkEthernet && n >= kEthernetHeader + kIPv4MinHeader && be16(data + 12) == kEtherIPv4)
    return decodeIPv4(data, n, kEthernetHeader, pkt);
  switch (linkType) {
    case kLinkLinuxSll: return decodeSll(data, n, pkt);
    case kLinkLinuxSll2: return decodeSll2(data, n, pkt);
    case kLinkEthernet: return decodeEthernet(data, n, pkt);
    case kLinkNull: return decodeNull(data, n, pkt);
    case kLinkRaw:
    case kLinkRawIPv4:
    case kLinkRawIPv6: return decodeRaw(data, n, pkt);
    default: return kDecodeUnkDlt;
  }
}

std::string FormatIPv6(const uint8_t addr[16]) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), addr, 16);
  const net::IP ip = net::IP::V6(bytes);
  // The address type prints an IPv4-mapped address as IPv4; a packet's endpoint keeps its form.
  if (ip.Is4()) {
    auto a = ip.To4();
    return fmt::format("::ffff:{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  return ip.String();
}

TcpPacket TcpPacket::Save() const {
  TcpPacket copy = *this;
  if (!Saved) {
    if (!Payload.empty()) {
      auto bytes = std::make_shared<uint8_t[]>(Payload.size());
      std::memcpy(bytes.get(), Payload.data(), Payload.size());
      copy.Payload = std::span<const uint8_t>(bytes.get(), Payload.size());
      copy.owned_ = std::move(bytes);
    } else {
      copy.Payload = {};
    }
    copy.Saved = true;
  }
  return copy;
}

std::string TcpPacket::GetSrc() const { return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }

std::string TcpPacket::GetDst() const { return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

}  // namespace qz::capture
