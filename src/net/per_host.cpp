#include "net/per_host.h"

#include <charconv>

#include "net/url.h"
#include "runtime/strings.h"

namespace qz::net {

using runtime::Result;

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), mask = text.substr(slash + 1);
  auto ip = IP::Parse(addr);
  if (!ip) return std::nullopt;
  // The family is the text's: an IPv4-mapped IPv6 text makes a 128-bit network.
  const bool v6 = addr.find(':') != std::string_view::npos;
  int bits = -1;
  auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), bits);
  if (mask.empty() || ec != std::errc() || end != mask.data() + mask.size() || bits < 0 || bits > (v6 ? 128 : 32))
    return std::nullopt;
  IPNet n;
  n.bits = bits;
  if (v6) {
    n.ip = IP::V6(ip->To16());
  } else {
    auto b = ip->To4();
    n.ip = IP::V4(b[0], b[1], b[2], b[3]);
  }
  return n;
}

bool IPNet::Contains(const IP& addr) const {
  const bool net4 = ip.len == 4;
  if (net4 != addr.Is4()) return false;
  std::array<uint8_t, 16> a{}, n{};
  size_t len = net4 ? 4 : 16;
  if (net4) {
    auto x = addr.To4(), y = ip.To4();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), n.begin());
  } else {
    a = addr.To16();
    n = ip.To16();
  }
  int left = bits;
  for (size_t i = 0; i < len && left > 0; ++i, left -= 8) {
    uint8_t m = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & m) != (n[i] & m)) return false;
  }
  return true;
}

Result<Conn> PerHost::Dial(const std::string& network, const std::string& address, const Context* ctx) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return dialerForRequest(hp->host).Dial(network, address, ctx);
}

Dialer& PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = IP::Parse(host)) {
    for (const auto& n : bypassNetworks_)
      if (n.Contains(*ip)) return *bypass_;
    for (const auto& b : bypassIPs_)
      if (b == *ip) return *bypass_;
    return *def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone)) return *bypass_;
    if (host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const auto& h : bypassHosts_)
    if (h == host) return *bypass_;
  return *def_;
}

void PerHost::AddFromString(std::string_view text) {
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = runtime::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find('/') != std::string_view::npos) {
        if (auto n = IPNet::ParseCIDR(piece)) AddNetwork(*n);
      } else if (auto ip = IP::Parse(piece)) {
        AddIP(*ip);
      } else if (piece.starts_with("*.")) {
        AddZone(std::string(piece.substr(1)));
      } else {
        AddHost(std::string(piece));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

void PerHost::AddZone(std::string zone) {
  if (zone.ends_with('.')) zone.pop_back();
  if (!zone.starts_with('.')) zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

}  // namespace qz::net
