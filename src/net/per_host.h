#pragma once
// PerHost: a Dialer that sends each destination either through `def` (the proxy) or through
// `bypass` (the direct dialer), by bypass lists of networks, addresses, zones and host names as
// NO_PROXY gives them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "net/endpoint.h"

namespace qz::net {

// An IP network in CIDR form.
struct IPNet {
  IP ip;  // the network number, 4 or 16 bytes
  int bits = 0;
  // "10.0.0.0/8", "fd00::/8"; nothing when the text does not parse.
  static std::optional<IPNet> ParseCIDR(std::string_view text);
  bool Contains(const IP& ip) const;
};

class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  runtime::Result<Conn> Dial(const std::string& network, const std::string& address, const Context* ctx) override;
  // The dialer a destination host uses.
  Dialer& dialerForRequest(std::string_view host) const;

  // Fills the lists from a comma-separated text: CIDR networks, IP addresses, zones ("*.example"
  // covers example and every name below it) and exact host names.
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& n) { bypassNetworks_.push_back(n); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  void AddZone(std::string zone);
  void AddHost(std::string host);

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;  // each with a leading "."
  std::vector<std::string> bypassHosts_;
};

}  // namespace qz::net
