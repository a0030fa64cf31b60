#pragma once
// The libpcap filter expression that lets through only the server's traffic on one device,
// optionally subsampled by client port and repeated across VLAN tags.
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "runtime/result.h"

namespace qz::capture {

inline constexpr int kDltEthernet = 1;    // DLT_EN10MB
inline constexpr int kDltLinuxSll = 113;  // Linux cooked capture ("any", the capture helper)

struct BPFFilter {
  std::string filter;
  bool coversIPv6 = false;  // some endpoint is IPv6
};

// Fails with "composeBPF error: <device text>" for a device without endpoints or with an error.
// `subsamplingExponent` n (capped at 8) lets one client connection in 2^n through (IPv4 only);
// `vlanLevel` > 0 adds alternatives for frames with 1..vlanLevel VLAN tags on Ethernet links.
// IPv6 support and response capture do not change the text.
runtime::Result<BPFFilter> composeBPF(bool supportIPv6, int vlanLevel, int vlanId, unsigned subsamplingExponent,
                                      bool captureResponses, int linkType, const std::string& device,
                                      const std::vector<net::TCPAddr>& binds, bool isLoopback,
                                      const runtime::Error& deviceError);

}  // namespace qz::capture
