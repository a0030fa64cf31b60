// Frame decoding over every link type. Input: one byte choosing the link type, one byte choosing
// how the capture header's lengths relate, then the captured frame bytes.
#include <cstdint>
#include <cstdlib>

#include "capture/tcp_packet.h"

using namespace qz::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int kLinkTypes[] = {kLinkEthernet, kLinkLinuxSll, kLinkNull,      kLinkRaw,
                                       kLinkRawIPv4,  kLinkRawIPv6,  kLinkLinuxSll2, 147};
  if (size < 2) return 0;
  int link = kLinkTypes[data[0] % std::size(kLinkTypes)];
  const uint8_t* frame = data + 2;
  pcap_pkthdr hdr{};
  hdr.caplen = uint32_t(size - 2);
  switch (data[1] % 4) {
    case 0: hdr.len = hdr.caplen; break;
    case 1: hdr.len = hdr.caplen - 16; break;  // the cooked-header allowance (wraps when short)
    case 2: hdr.len = hdr.caplen + 1; break;
    default: hdr.len = hdr.caplen ? hdr.caplen - 1 : 0; break;
  }
  hdr.ts.tv_sec = data[1];
  hdr.ts.tv_usec = 999999 + data[0];
  TcpPacket pkt;
  if (NewPacketAllocless(hdr, frame, link, pkt) != kDecodeOk) return 0;
  // The payload view lies within the captured bytes; reading it all lets ASan check that too.
  if (pkt.Payload.data() < frame || pkt.Payload.data() + pkt.Payload.size() > frame + hdr.caplen) abort();
  unsigned sum = 0;
  for (uint8_t b : pkt.Payload) sum += b;
  if (pkt.HeaderLen < 40) abort();
  TcpPacket saved = pkt.Save();
  if (saved.Payload.size() != pkt.Payload.size() || saved.GetSrc().empty() || pkt.GetDst().empty()) abort();
  return int(sum & 0);
}
