#pragma once
// The process-wide HTTP transport on libcurl: HTTP/1.1 only, connections dialled by our own
// Dialer (direct, SOCKS5 or per host) and kept for reuse, an optional HTTP(S) proxy chosen per
// request, the trust settings, and the time-outs of the network set-up. Redirects are never
// followed: a 3xx answer is returned as it is. A request that runs over the whole-request
// time-out is cancelled and logged.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "net/dial.h"
#include "net/url.h"
#include "runtime/result.h"

namespace qz::net {

struct TransportSettings {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds responseHeaderTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idleConnTimeout = std::chrono::seconds(180);
  // The whole-request time-out of requests that set none.
  std::chrono::nanoseconds clientTimeout = std::chrono::seconds(60);
  // Accept any server certificate and any host name in it.
  bool skipCerts = false;
  // PEM roots that replace the operating system's trusted roots when not empty.
  std::string trustedRoots;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                     // sent with a Content-Length when not empty
  std::chrono::nanoseconds timeout{0};  // whole request; 0: the transport's client time-out
  size_t maxBody = 8u << 20;            // answer bytes kept; the rest is counted only
};

struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // the first maxBody bytes
  uint64_t bodyLength = 0;   // every body byte received
  runtime::Error bodyError;  // the body ended early (closed connection, time-out)

  // The first value of a header (names compared without case), or empty.
  std::string Header(std::string_view name) const;
};

// The proxy for a request URL: none, a URL (http, https or socks5), or an error.
using ProxyFunc = std::function<runtime::Result<std::optional<URL>>(const URL&)>;

class logTransport {
 public:
  // `dial` dials every connection: to the destination, or to the HTTP proxy that `proxy` names.
  logTransport(TransportSettings settings, ProxyFunc proxy, std::shared_ptr<Dialer> dial);
  ~logTransport();
  logTransport(const logTransport&) = delete;
  logTransport& operator=(const logTransport&) = delete;

  // Sends the request and returns the answer once its headers and body are in (a body cut short
  // is noted in bodyError), or the error that kept it from getting an answer.
  runtime::Result<Response> RoundTrip(const Request& req);

  // The proxy a request URL goes through (none when it goes direct or through the dialer).
  runtime::Result<std::optional<URL>> ProxyFor(const URL& u) const;

  const TransportSettings& settings() const { return settings_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);

  TransportSettings settings_;
  ProxyFunc proxy_;
  std::shared_ptr<Dialer> dial_;
  base::Mutex poolMux_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(poolMux_);  // curl handles with their kept-alive connections
};

// The process default transport (made with default settings and no proxy until NetSetup
// replaces it).
std::shared_ptr<logTransport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<logTransport> t);

}  // namespace qz::net
