#include "net/proxy.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "net/socks5.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace qz::net {

using runtime::Error;
using runtime::Result;

namespace {

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first of the variables that is set and not empty.
std::string getenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = getenvText(n); !v.empty()) return v;
  return "";
}

}  // namespace

Result<std::shared_ptr<Dialer>> FromURL(URL& u, std::shared_ptr<Dialer> forward) {
  if (u.Host.empty() || u.Scheme.empty()) return Error("proxy: invalid URL");
  if (u.Port().empty()) {
    u.Host += ":1080";
    if (!SplitHostPort(u.Host)) return Error("proxy: invalid Host " + u.Host);
  } else {
    std::string p = u.Port();
    int port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535)
      return Error("proxy: invalid port in " + u.Host);
  }
  if (u.Scheme == "socks5" || u.Scheme == "socks") {
    return std::shared_ptr<Dialer>(
        std::make_shared<socks5>(u.HasUser ? u.User : "", u.HasPassword ? u.Password : "", u.Host, std::move(forward)));
  }
  return Error("proxy: unknown scheme: " + u.Scheme);
}

std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct) {
  std::shared_ptr<Dialer> proxy;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = getenvText(name);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto u = ParseURL(v);
    if (!u) continue;
    auto d = FromURL(*u, direct);
    if (!d) continue;
    proxy = *d;
    break;
  }
  if (!proxy) return direct;
  std::string noProxy = getenvText("NO_PROXY");
  if (noProxy.empty()) noProxy = getenvText("no_proxy");
  if (noProxy.empty()) return proxy;
  auto perHost = std::make_shared<PerHost>(proxy, direct);
  perHost->AddFromString(noProxy);
  return perHost;
}

namespace {

// A proxy variable's URL; a value without a usable scheme is read as "http://" + value.
Result<std::optional<URL>> parseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<URL>();
  auto u = ParseURL(proxy);
  if (!u || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
    if (auto retry = ParseURL("http://" + proxy)) return std::optional<URL>(*retry);
  }
  if (!u) return Error(fmt::format("invalid proxy address {}: {}", runtime::Quote(RedactURL(proxy)), u.error().text()));
  return std::optional<URL>(*u);
}

}  // namespace

EnvProxy EnvProxy::FromEnvironment() {
  return FromVars(getenvAny({"HTTP_PROXY", "http_proxy"}), getenvAny({"HTTPS_PROXY", "https_proxy"}),
                  getenvAny({"NO_PROXY", "no_proxy"}), !getenvText("REQUEST_METHOD").empty());
}

EnvProxy EnvProxy::FromVars(std::string httpProxy, std::string httpsProxy, std::string_view noProxy, bool cgi) {
  EnvProxy p;
  p.httpProxy_ = std::move(httpProxy);
  p.httpsProxy_ = std::move(httpsProxy);
  p.cgi_ = cgi;
  std::string_view rest = noProxy;
  for (;;) {
    size_t comma = rest.find(',');
    std::string piece = runtime::ToLower(runtime::TrimSpace(rest.substr(0, comma)));
    if (!piece.empty()) {
      if (piece == "*") {
        p.noProxyAll_ = true;
        break;
      }
      if (auto n = IPNet::ParseCIDR(piece)) {
        p.noProxyNets_.push_back(*n);
      } else {
        std::string host = piece, port;
        bool skip = false;
        if (auto hp = SplitHostPort(piece)) {
          host = hp->host;
          port = hp->port;
          if (host.empty()) skip = true;  // a port without a host
        }
        if (!skip) {
          if (auto ip = IP::Parse(host)) {
            p.noProxyIPs_.push_back({*ip, port});
          } else if (!host.empty()) {
            if (host.starts_with("*.")) host.erase(0, 1);
            bool matchHost = false;
            if (host[0] != '.') {
              matchHost = true;
              host = "." + host;
            }
            p.noProxyDomains_.push_back({host, port, matchHost});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

bool EnvProxy::useProxy(const std::string& hostIn, const std::string& port) const {
  if (noProxyAll_) return false;
  if (hostIn == "localhost") return false;
  auto ip = IP::Parse(hostIn);
  if (ip && ip->IsLoopback()) return false;
  std::string host = runtime::ToLower(runtime::TrimSpace(hostIn));
  if (ip) {
    for (const auto& n : noProxyNets_)
      if (n.Contains(*ip)) return false;
    for (const auto& m : noProxyIPs_)
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
  }
  for (const auto& d : noProxyDomains_) {
    if (host.ends_with(d.suffix) || (d.matchHost && host == std::string_view(d.suffix).substr(1)))
      if (d.port.empty() || d.port == port) return false;
  }
  return true;
}

Result<std::optional<URL>> EnvProxy::ProxyFor(const URL& request) const {
  std::string proxy;
  if (request.Scheme == "https") {
    proxy = httpsProxy_;
  } else if (request.Scheme == "http") {
    proxy = httpProxy_;
    if (!proxy.empty() && cgi_) return Error("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (proxy.empty()) return std::optional<URL>();
  std::string port = request.Port();
  if (port.empty()) port = request.Scheme == "https" ? "443" : "80";
  if (!useProxy(request.Hostname(), port)) return std::optional<URL>();
  return parseProxy(proxy);
}

}  // namespace qz::net
