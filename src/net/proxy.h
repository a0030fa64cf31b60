#pragma once
// Proxy selection: SOCKS dialers from a URL or from the environment (SOCKS_SERVER, ALL_PROXY,
// all_proxy, with NO_PROXY bypass lists), and the HTTP proxy variables (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, upper or lower case) as HTTP clients conventionally read them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "net/endpoint.h"
#include "net/per_host.h"
#include "net/url.h"

namespace qz::net {

// A SOCKS5 dialer for a "socks5://" or "socks://" URL, reaching the proxy with `forward`. A host
// without a port gets ":1080" (the URL is changed).
runtime::Result<std::shared_ptr<Dialer>> FromURL(URL& u, std::shared_ptr<Dialer> forward);

// The SOCKS dialer the environment names (wrapped in a PerHost when NO_PROXY is set), or `direct`.
std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct);

// The HTTP proxy variables, read once.
class EnvProxy {
 public:
  static EnvProxy FromEnvironment();
  // The same from given values: HTTP_PROXY, HTTPS_PROXY, NO_PROXY, and whether REQUEST_METHOD is
  // set (a CGI environment, where HTTP_PROXY may come from a request header and is not used).
  static EnvProxy FromVars(std::string httpProxy, std::string httpsProxy, std::string_view noProxy, bool cgi);

  // The proxy for a request URL, or none (no variable for its scheme, localhost or a loopback
  // address, or a NO_PROXY match). An unusable variable is an error.
  runtime::Result<std::optional<URL>> ProxyFor(const URL& request) const;

 private:
  struct DomainMatch {
    std::string suffix;  // with a leading "."
    std::string port;    // "" matches any
    bool matchHost = false;
  };
  struct IPMatch {
    IP ip;
    std::string port;
  };
  bool useProxy(const std::string& host, const std::string& port) const;

  std::string httpProxy_, httpsProxy_;
  bool cgi_ = false;
  bool noProxyAll_ = false;
  std::vector<IPNet> noProxyNets_;
  std::vector<IPMatch> noProxyIPs_;
  std::vector<DomainMatch> noProxyDomains_;
};

}  // namespace qz::net
