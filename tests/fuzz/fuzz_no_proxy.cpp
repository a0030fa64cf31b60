// NO_PROXY lists (CIDR networks, addresses with or without ports, zones, host names) for both
// readers of them: the SOCKS bypass list and the HTTP proxy variables. Input: the list, a NUL,
// then destination hosts separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/dial.h"
#include "net/per_host.h"
#include "net/proxy.h"
#include "net/url.h"

using namespace qz::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto def = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1));
  static const auto bypass = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view list = input.substr(0, nul);
  std::string_view hosts = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  PerHost perHost(def, bypass);
  perHost.AddFromString(list);
  EnvProxy env = EnvProxy::FromVars("http://proxy.test:3128", "http://proxy.test:3128", list, false);

  // Every piece that reads as a network contains its own network number.
  for (std::string_view rest = list;;) {
    size_t comma = rest.find(',');
    if (auto n = IPNet::ParseCIDR(rest.substr(0, comma)); n && !n->Contains(n->ip)) abort();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  while (true) {
    size_t end = hosts.find('\0');
    std::string host(hosts.substr(0, end));
    Dialer& d = perHost.dialerForRequest(host);
    if (&d != def.get() && &d != bypass.get()) abort();
    if (auto u = ParseURL("https://" + host + "/")) {
      auto p = env.ProxyFor(*u);
      if (p && *p && (*p)->Host != "proxy.test:3128") abort();
    }
    if (end == std::string_view::npos) break;
    hosts.remove_prefix(end + 1);
  }
  return 0;
}
