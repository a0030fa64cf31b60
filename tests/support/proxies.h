#pragma once
// Proxies for the network and API tests, started on free loopback ports and stopped when the
// objects go: a SOCKS5 proxy with username/password authentication (microsocks), an HTTP proxy
// (tinyproxy) and a TLS front that makes an HTTPS proxy of it (tests/support/tls_front.py). The
// proxies connect onwards from their own loopback addresses, so the fake API
// (support/fake_api.h) can tell which route a request took.
#include <memory>
#include <string>

#include "support/fake_api.h"
#include "support/processes.h"

namespace qz::testing {

// Outgoing connections of the proxies come from these addresses.
inline constexpr const char* kSocksOutAddress = "127.0.0.2";
inline constexpr const char* kHttpProxyOutAddress = "127.0.0.3";

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

class Tinyproxy {
 public:
  Tinyproxy();
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// TLS on a port of its own in front of `targetPort`, with the fake API's certificate: an HTTPS
// proxy made of the HTTP proxy. Needs a FakeApi to have made the certificate.
class TlsFront {
 public:
  explicit TlsFront(int targetPort);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace qz::testing
