#pragma once
// A test suite with every route to the fake API: the fake API itself, a SOCKS5 proxy with a
// password (user "agent", password "pw"), an HTTP proxy and an HTTPS proxy (the HTTP proxy behind
// TLS), started once for the suite. Tearing
// down puts the process-wide network set-up back to direct connections.
#include <gtest/gtest.h>

#include <string>

#include "net/net_setup.h"
#include "support/proxies.h"

namespace qz::testing {

class RoutesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new FakeApi();
    socks_ = new Microsocks("agent", "pw");
    http_ = new Tinyproxy();
    https_ = new TlsFront(http_->port());
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    delete socks_;
    delete api_;
    https_ = nullptr;
    http_ = nullptr;
    socks_ = nullptr;
    api_ = nullptr;
    net::NetSetup("", false, false);
  }

  static std::string socksURI(const std::string& password = "pw") {
    return "socks5://agent:" + password + "@127.0.0.1:" + std::to_string(socks_->port());
  }
  static std::string httpURI() { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  static std::string httpsURI() { return "https://127.0.0.1:" + std::to_string(https_->port()); }

  static inline FakeApi* api_ = nullptr;
  static inline Microsocks* socks_ = nullptr;
  static inline Tinyproxy* http_ = nullptr;
  static inline TlsFront* https_ = nullptr;
};

}  // namespace qz::testing
