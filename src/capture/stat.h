#pragma once
// Cumulative capture statistics of one capture handle, as the statistics sampler reports them.
#include <cstdint>
#include <map>
#include <string>

namespace qz::capture {

struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // decode failures by result name, non-zero only
  uint32_t Captured = 0;                      // frames handed to the decoder
  uint32_t Received = 0;                      // libpcap: packets received
  uint32_t Dropped = 0;                       // libpcap: dropped for lack of buffer room
  uint32_t IfDropped = 0;                     // libpcap: dropped by the interface
  uint32_t ConnTracked = 0;                   // tracked connections, filled in by the connection sniffer

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", DecodeErr summed.
  std::string String() const;
};

}  // namespace qz::capture
