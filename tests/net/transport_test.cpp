// The process-wide transport against the fake API: the four routes (direct, HTTP proxy, HTTPS
// proxy, SOCKS5 proxy), connection reuse, trust settings, time-outs and proxies that break off.
#include "net/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/log.h"
#include "net/net_setup.h"
#include "scripted_peer.h"
#include "support/output_capture.h"
#include "support/routes_suite.h"

namespace qz::net {
namespace {

using namespace std::chrono_literals;

class TransportTest : public testing::RoutesSuite {
 protected:
  void SetUp() override { api_->Take(); }

  TransportSettings trusting() const {
    TransportSettings s;
    s.trustedRoots = api_->caPem();
    return s;
  }

  static Request post(const std::string& url, std::string body = "{}") {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
};

TEST_F(TransportTest, RoutesReachTheApiAndReuseConnections) {
  struct Route {
    std::string name, uri, clientHost;
  } routes[] = {
      {"direct", "", "127.0.0.1"},
      {"http proxy", httpURI(), testing::kHttpProxyOutAddress},
      {"https proxy", httpsURI(), testing::kHttpProxyOutAddress},
      {"socks5 proxy", socksURI(), testing::kSocksOutAddress},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    ASSERT_FALSE(NetSetup(route.uri, false, false, trusting()));
    api_->Answer({{"status", 201}, {"body", "{\"a\":1}"}, {"headers", {{"X-Test", "yes"}}}});
    auto first = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/first", "{\"x\":1}"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->statusCode, 201);
    EXPECT_EQ(first->status, "201 Created");
    EXPECT_EQ(first->body, "{\"a\":1}");
    EXPECT_EQ(first->Header("x-test"), "yes");
    auto second = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/second"));
    ASSERT_TRUE(second) << second.error().text();

    auto reqs = api_->Take();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v2/first");
    EXPECT_EQ(reqs[0]["body"], "{\"x\":1}");
    EXPECT_EQ(reqs[0]["client_host"], route.clientHost);
    // One connection for both requests.
    EXPECT_EQ(reqs[0]["client_port"], reqs[1]["client_port"]);
  }
}

TEST_F(TransportTest, AutoTakesSocksFromTheEnvironmentWithBypass) {
  setenv("ALL_PROXY", socksURI().c_str(), 1);
  ASSERT_FALSE(NetSetup("auto", false, false, trusting()));
  auto viaSocks = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
  setenv("NO_PROXY", "127.0.0.0/8", 1);
  ASSERT_FALSE(NetSetup("auto", false, false, trusting()));
  auto bypassed = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/y"));
  unsetenv("ALL_PROXY");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(viaSocks) << viaSocks.error().text();
  ASSERT_TRUE(bypassed) << bypassed.error().text();
  auto reqs = api_->Take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["client_host"], testing::kSocksOutAddress);
  EXPECT_EQ(reqs[1]["client_host"], "127.0.0.1");
}

TEST_F(TransportTest, EmptyProxyURIIgnoresTheEnvironment) {
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  ASSERT_FALSE(NetSetup("", false, false, trusting()));
  auto r = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(TransportTest, WrongSocksPassword) {
  ASSERT_FALSE(NetSetup(socksURI("nope"), false, false, trusting()));
  auto r = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "proxy: SOCKS5 proxy at 127.0.0.1:" + std::to_string(socks_->port()) + " rejected username/password");
  EXPECT_TRUE(api_->Take().empty());
}

TEST_F(TransportTest, TrustSettings) {
  struct Case {
    std::string name;
    bool overrideOS, skip, ok;
    std::string roots;
  } cases[] = {
      {"test root", false, false, true, api_->caPem()},
      {"system roots", false, false, false, ""},
      {"embedded roots only", true, false, false, api_->caPem()},
      {"checks off", false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings s;
    s.trustedRoots = c.roots;
    ASSERT_FALSE(NetSetup("", c.overrideOS, c.skip, s));
    auto r = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->status : r.error().text());
    if (!c.ok) {
      EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
    }
  }
}

TEST_F(TransportTest, TimeOutsHoldAndAreLogged) {
  log::SetLevel(log::DEBUG);
  TransportSettings s = trusting();
  s.responseHeaderTimeout = 300ms;
  ASSERT_FALSE(NetSetup("", false, false, s));
  api_->Answer({{"delay", 3}});
  auto slowHeaders = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/slow"));
  ASSERT_FALSE(slowHeaders);
  EXPECT_EQ(slowHeaders.error().text(), "net/http: timeout awaiting response headers");

  s = trusting();
  s.clientTimeout = 500ms;
  ASSERT_FALSE(NetSetup("", false, false, s));
  api_->Answer({{"delay", 3}});
  qz::testing::OutputCapture stderrCapture;
  auto whole = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/slow?a=1"));
  std::string logged = stderrCapture.Take();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_NE(logged.find("[WARN] pid[" + std::to_string(getpid()) + "] Cancelling request with uri \"/v2/slow?a=1\"\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Request with uri \"/v2/slow?a=1\" successfully cancelled after "), std::string::npos)
      << logged;

  // A body that stalls: the answer is returned with the body error.
  api_->Answer({{"body_size", 1000}, {"body_delay", 3}});
  auto stalled = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/body"));
  ASSERT_TRUE(stalled) << stalled.error().text();
  EXPECT_EQ(stalled->statusCode, 200);
  EXPECT_EQ(stalled->bodyError.text(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  log::SetLevel(log::INFO);
}

TEST_F(TransportTest, SilentServerHitsTheHandshakeTimeOut) {
  testing::ScriptedPeer silent({{1, "", false, true}});
  TransportSettings s = trusting();
  s.tlsHandshakeTimeout = 300ms;
  ASSERT_FALSE(NetSetup("", false, false, s));
  auto r = DefaultTransport()->RoundTrip(post("https://" + silent.addr() + "/v2/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "net/http: TLS handshake timeout");
}

TEST_F(TransportTest, DialFailureIsReturnedAndLoggedAtDebug) {
  log::SetLevel(log::DEBUG);
  ASSERT_FALSE(NetSetup("", false, false, trusting()));
  int port = testing::FreePort();
  qz::testing::OutputCapture stderrCapture;
  auto r = DefaultTransport()->RoundTrip(post("https://127.0.0.1:" + std::to_string(port) + "/v2/x"));
  std::string logged = stderrCapture.Take();
  log::SetLevel(log::INFO);
  ASSERT_FALSE(r);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.error().text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(
      logged.find("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr + ": connect: connection refused"),
      std::string::npos)
      << logged;
}

TEST_F(TransportTest, LinkLocalAddressesBypassTheHttpProxy) {
  ASSERT_FALSE(NetSetup(httpURI(), false, false, trusting()));
  auto t = DefaultTransport();
  auto metadata = t->ProxyFor(*ParseURL("http://169.254.169.254/latest/meta-data"));
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->has_value());
  auto api = t->ProxyFor(*ParseURL(api_->url() + "/v2/x"));
  ASSERT_TRUE(api && api->has_value());
  EXPECT_EQ((*api)->Host, "127.0.0.1:" + std::to_string(http_->port()));
}

TEST_F(TransportTest, ProxiesThatBreakOff) {
  {
    testing::ScriptedPeer socks({{3, "", true}});
    ASSERT_FALSE(NetSetup("socks5://" + socks.addr(), false, false, trusting()));
    auto r = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proxy: failed to read greeting from SOCKS5 proxy at " + socks.addr() + ": EOF");
  }
  {
    // An HTTP proxy that reads the CONNECT request and hangs up.
    testing::ScriptedPeer proxy({{20, "", true}});
    ASSERT_FALSE(NetSetup("http://" + proxy.addr(), false, false, trusting()));
    auto r = DefaultTransport()->RoundTrip(post(api_->url() + "/v2/x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("proxyconnect tcp: ")) << r.error().text();
  }
  EXPECT_TRUE(api_->Take().empty());
}

TEST_F(TransportTest, HeaderValuesCannotInjectLines) {
  ASSERT_FALSE(NetSetup("", false, false, trusting()));
  Request req = post(api_->url() + "/v2/x");
  req.headers.emplace_back("Authorization", "Bearer abc\r\nX-Injected: 1");
  auto r = DefaultTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "net/http: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(api_->Take().empty());
}

}  // namespace
}  // namespace qz::net
