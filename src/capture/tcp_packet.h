#pragma once
// One decoded TCP packet and the decoder that fills it in place from a captured frame.
//
// The capture loop owns one TcpPacket per handle and decodes every frame into it without
// allocating: `Payload` then points into libpcap's buffer and is valid only during the callback.
// Anything kept longer goes through Save(), which gives the copy its own payload bytes.
#include <pcap/pcap.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qz::capture {

// TCP flag bits as they stand in `TcpPacket::Flags`.
inline constexpr uint16_t kFlagFIN = 0x001, kFlagSYN = 0x002, kFlagRST = 0x004, kFlagPSH = 0x008, kFlagACK = 0x010,
                          kFlagURG = 0x020, kFlagECE = 0x040, kFlagCWR = 0x080, kFlagNS = 0x100;

// Capture time with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TcpPacket {
  // Addresses are raw bytes in network order, four per word, the first address byte in the
  // lowest-addressed byte of word 0 (so an IPv4 word read as a little-endian number has the first
  // dotted-quad byte in its low 8 bits). IPv4 uses word 0 only; the others are 0.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;     // host order
  uint32_t Seq = 0;        // host order
  uint16_t Source = 0;     // source port, host order
  uint16_t Dest = 0;       // destination port, host order
  uint16_t Flags = 0;      // the nine TCP flag bits (kFlag*)
  uint16_t HeaderLen = 0;  // IP header plus TCP header, in bytes
  bool IsRequest = false;  // towards a server binding; set by the connection sniffer
  bool Saved = false;      // Payload is this record's own copy
  bool IsIPv4 = true;
  capture::Timestamp Timestamp{};  // the type, qualified: the field shares its name
  std::span<const uint8_t> Payload;

  // A copy that may outlive the capture callback: the payload is copied unless it is already an
  // own copy, in which case the copies share it.
  TcpPacket Save() const;

  // "a.b.c.d:port" or "[ipv6]:port" (RFC 5952 text).
  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  std::shared_ptr<const uint8_t[]> owned_;  // keeps a saved payload alive
};

// Decoder result codes; each has a name under which its failure counter is reported.
using DecodeResult = uint8_t;
inline constexpr DecodeResult kDecodeOk = 0;        // "ok"
inline constexpr DecodeResult kDecodeLong = 1;      // "long": captured length > wire length
inline constexpr DecodeResult kDecodeShort = 2;     // "short": truncated (or headers past the capture)
inline constexpr DecodeResult kDecodeSll = 3;       // "sll": Linux cooked, unsupported protocol
inline constexpr DecodeResult kDecodeEth = 4;       // "eth": Ethernet, unsupported type
inline constexpr DecodeResult kDecodeBsd = 5;       // "bsd": null/loopback, unsupported family
inline constexpr DecodeResult kDecodeUnkDlt = 6;    // "unkdlt": link type not supported
inline constexpr DecodeResult kDecodeInvIp4 = 7;    // "invip4": not IPv4, not TCP, or IHL < 20
inline constexpr DecodeResult kDecodeInvTcp4 = 8;   // "invtcp4": TCP header < 20 (IPv4)
inline constexpr DecodeResult kDecodeInv4 = 9;      // "inv4": IPv4 total length < headers
inline constexpr DecodeResult kDecodeInvIp6 = 10;   // "invip6": not IPv6 or next header not TCP
inline constexpr DecodeResult kDecodeInvTcp6 = 11;  // "invtcp6": TCP header < 20 (IPv6)
inline constexpr DecodeResult kDecodeInv6 = 12;     // "inv6": IPv6 payload length < TCP header
inline constexpr DecodeResult kDecodeUnknown = 13;  // "unknown": never produced; its counter stays 0
inline constexpr size_t kDecodeResults = 14;

inline constexpr std::array<std::string_view, kDecodeResults> kDecodeResultNames = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};

// The counter name of a result code ("unknown" for codes out of range).
inline std::string_view DecodeResultName(DecodeResult r) {
  return r < kDecodeResults ? kDecodeResultNames[r] : kDecodeResultNames[kDecodeUnknown];
}

// Link types understood by the decoder (libpcap's DLT numbering): null/loopback, Ethernet, Linux
// cooked (the 16-byte first form, and the 20-byte second form that `tcpdump -i any` writes on
// current libpcap), and raw IP (version nibble decides; the IPv4-only and IPv6-only raw types
// included).
inline constexpr int kLinkNull = 0, kLinkEthernet = 1, kLinkRaw = 12, kLinkLinuxSll = 113, kLinkRawIPv4 = 228,
                     kLinkRawIPv6 = 229, kLinkLinuxSll2 = 276;

// Whether the decoder understands frames of this link type.
constexpr bool Decodable(int linkType) {
  for (int t : {kLinkNull, kLinkEthernet, kLinkRaw, kLinkLinuxSll, kLinkRawIPv4, kLinkRawIPv6, kLinkLinuxSll2})
    if (t == linkType) return true;
  return false;
}

// Decodes one frame into `pkt` in place. `hdr` gives the capture time and the captured and wire
// lengths; `data` holds hdr.caplen bytes. Never reads past them and never allocates. On a failure
// the record is partly overwritten and must not be used. IsRequest and Saved are left alone.
DecodeResult NewPacketAllocless(const struct pcap_pkthdr& hdr, const uint8_t* data, int linkType, TcpPacket& pkt);

// RFC 5952 text of a 16-byte IPv6 address (IPv4-mapped ones as ::ffff:a.b.c.d).
std::string FormatIPv6(const uint8_t addr[16]);

}  // namespace qz::capture
