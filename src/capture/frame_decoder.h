#pragma once
// FrameDecoder: the step every packet source shares between receiving a frame and handing a
// packet to its loop's callback. It decodes frames of one link type into one reused TcpPacket and
// counts them: every frame, and the failures by kind. The source's loop thread calls Decode once
// per frame; any task may read the counts. Decoding neither allocates nor locks.
#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "capture/stat.h"
#include "capture/tcp_packet.h"

namespace qz::capture {

class FrameDecoder {
 public:
  void SetLinkType(int linkType) { linkType_ = linkType; }
  int LinkType() const { return linkType_; }

  // The frame decoded into Packet(), or null when it did not decode (then counted by kind).
  TcpPacket* Decode(const struct pcap_pkthdr& hdr, const uint8_t* data) {
    bump(captured_);
    const DecodeResult r = NewPacketAllocless(hdr, data, linkType_, packet_);
    if (r == kDecodeOk) return &packet_;
    bump(failed_[r < kDecodeResults ? r : kDecodeUnknown]);
    return nullptr;
  }

  // The record every frame is decoded into.
  TcpPacket& Packet() { return packet_; }

  // Captured and DecodeErr of the frames so far.
  Stat Counts() const;

 private:
  // Only the loop's thread writes the counters, so a plain load and store is an atomic increase
  // for the readers and spares the locked read-modify-write on every frame.
  static void bump(std::atomic<uint32_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  int linkType_ = -1;
  TcpPacket packet_;
  std::atomic<uint32_t> captured_{0};
  std::array<std::atomic<uint32_t>, kDecodeResults> failed_{};
};

}  // namespace qz::capture
