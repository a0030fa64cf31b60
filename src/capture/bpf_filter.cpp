#include "capture/bpf_filter.h"

#include <algorithm>

#include <fmt/format.h>

#include "capture/network_devices.h"
#include "log/log.h"

namespace qz::capture {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

runtime::Result<BPFFilter> composeBPF(bool /*supportIPv6*/, int vlanLevel, int vlanId, unsigned subsamplingExponent,
                                      bool /*captureResponses*/, int linkType, const std::string& device,
                                      const std::vector<net::TCPAddr>& binds, bool isLoopback,
                                      const runtime::Error& deviceError) {
  if (binds.empty() || deviceError)
    return runtime::Error(
        fmt::format("composeBPF error: {}", Netdevice{device, binds, isLoopback, deviceError}.String()));

  unsigned n = std::min(subsamplingExponent, 8u);
  unsigned m = (1u << n) % 256;
  std::string mask = m != 1 && m != 0 ? fmt::format("&{}", m - 1) : "";
  bool subsampling = m != 1;

  bool allV4 = std::all_of(binds.begin(), binds.end(), [](const net::TCPAddr& a) { return a.ip.Is4(); });
  BPFFilter out;
  out.coversIPv6 = !allV4;
  std::string prefix = allV4 ? "ip proto \\tcp and (" : "tcp and (";

  bool onePort =
      std::all_of(binds.begin(), binds.end(), [&](const net::TCPAddr& a) { return a.port == binds[0].port; });
  std::string body;
  if (onePort && binds.size() >= 2 && !subsampling) {
    std::string hosts;
    for (const auto& b : binds) hosts += fmt::format("{}dst host {}", hosts.empty() ? "" : " or ", b.ip.String());
    body = fmt::format("(dst port {} and ({})) or (src port {} and ({}))", binds[0].port, hosts, binds[0].port,
                       replaceAll(hosts, "dst", "src"));
  } else {
    for (const auto& b : binds) {
      if (!body.empty()) body += " or ";
      std::string ip = b.ip.String();
      if (subsampling && b.ip.Is4())
        body += fmt::format(
            "(dst host {0} and dst port {1} and tcp[1]{2}=0) or (src host {0} and src port {1} and tcp[3]{2}=0)", ip,
            b.port, mask);
      else body += fmt::format("(dst host {0} and dst port {1}) or (src host {0} and src port {1})", ip, b.port);
    }
  }
  out.filter = prefix + body + ")";

  if (vlanLevel > 0) {
    if (linkType == kDltEthernet) {
      std::string g = "(" + out.filter + ")";
      out.filter = g;
      for (int k = 1; k <= vlanLevel; ++k) {
        if (k == 1 && vlanId != 0) out.filter += fmt::format(" or ((vlan {}) and {})", vlanId, g);
        else out.filter += fmt::format(" or (vlan and {})", g);
      }
    } else {
      log::Println("Cannot support VLAN in", device, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  return out;
}

}  // namespace qz::capture
