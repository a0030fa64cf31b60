// Proxy selection: SOCKS dialers from URLs and the environment, per-host bypass lists, the HTTP
// proxy variables, and the proxy URIs the network set-up accepts or refuses.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "net/net_setup.h"
#include "net/socks5.h"
#include "runtime/text.h"

namespace qz::net {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD"})
      unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(FromURL, SocksURLs) {
  struct Case {
    std::string url, addr, user, password, error;
  } cases[] = {
      {"socks5://proxy.local", "proxy.local:1080", "", "", ""},
      {"socks://u:p%40ss@10.0.0.9:1081", "10.0.0.9:1081", "u", "p@ss", ""},
      {"socks5://u@[fd00::1]", "[fd00::1]:1080", "u", "", ""},
      {"socks5://proxy.local:0", "", "", "", "proxy: invalid port in proxy.local:0"},
      {"socks5://proxy.local:70000", "", "", "", "proxy: invalid port in proxy.local:70000"},
      {"http://proxy.local:3128", "", "", "", "proxy: unknown scheme: http"},
      {"socks5:///path", "", "", "", "proxy: invalid URL"},
  };
  auto direct = std::make_shared<timeoutCapableDialer>(30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << u.error().text();
    auto d = FromURL(*u, direct);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr, c.addr);
    EXPECT_EQ(s->user, c.user);
    EXPECT_EQ(s->password, c.password);
    EXPECT_EQ(s->forward, direct);
  }
}

TEST(ParseURL, Parts) {
  struct Case {
    std::string text, scheme, user, password, host, hostname, port, requestURI;
    bool hasUser = false, hasPassword = false;
  } cases[] = {
      {"HTTP://u:p%40ss@[fe80::1%25eth0]:8080/a%20b?x=1#frag", "http", "u", "p@ss", "[fe80::1%eth0]:8080",
       "fe80::1%eth0", "8080", "/a%20b?x=1", true, true},
      {"socks5://u@proxy.local", "socks5", "u", "", "proxy.local", "proxy.local", "", "/", true, false},
      {"socks5://proxy.local:70000", "socks5", "", "", "proxy.local:70000", "proxy.local", "70000", "/"},
      {"https://api.example/v2/hosts/1/agents?x", "https", "", "", "api.example", "api.example", "",
       "/v2/hosts/1/agents?x"},
      {"socks5://u:p@", "socks5", "", "", "", "", "", "/"},
      {"socks5:///path", "socks5", "", "", "", "", "", "/"},
      {"http:/u:p@h/", "http", "", "", "", "", "", "/"},
      {"http://[::1]:0", "http", "", "", "[::1]:0", "::1", "0", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->HasUser, c.hasUser);
    EXPECT_EQ(u->HasPassword, c.hasPassword);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.requestURI);
  }
  // A user or password that does not decode (an escaped NUL) makes the whole URL invalid.
  for (std::string bad : {"proxy.corp:3128", "http://a b/", "http://x/\x01", "http://u:s3cret@a@b/", "u:s3cret@h:1",
                          "socks5://u%00:s3cret@h:1", "socks5://u:s3cret%00@h:1"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().text().find("s3cret"), std::string::npos) << u.error().text();
  }
  EXPECT_EQ(RedactURL("socks5://u:s3cret@h:1/p@q"), "socks5://xxxxx@h:1/p@q");
  EXPECT_EQ(RedactURL("u:s3cret@h:1"), "u:xxxxx@h:1");
  EXPECT_EQ(RedactURL("a.b:c:s3cret@h:1"), "a.b:xxxxx@h:1");
  EXPECT_EQ(RedactURL("host:s3cret@h:1"), "host:xxxxx@h:1");
  EXPECT_EQ(RedactURL("http://h/"), "http://h/");
}

TEST(EnvProxy, BadVariablesAreReportedWithoutCredentials) {
  ScopedEnv env(std::map<std::string, std::string>{{"HTTPS_PROXY", "u:s3cret@[::1"}});
  auto r = EnvProxy::FromEnvironment().ProxyFor(*ParseURL("https://api.example/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("invalid proxy address \"u:xxxxx@[::1\": parse \"u:xxxxx@[::1\": ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
}

TEST(FromEnvironment, SocksWithBypassList) {
  ScopedEnv env({{"ALL_PROXY", "127.0.0.1:1081"}, {"NO_PROXY", "10.0.0.0/8, *.corp.example ,db1., 192.168.1.5"}});
  auto direct = std::make_shared<timeoutCapableDialer>(30s);
  auto d = FromEnvironment(direct);
  auto* perHost = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(perHost, nullptr);
  for (std::string host : {"10.1.2.3", "corp.example", "a.corp.example", "db1", "192.168.1.5"})
    EXPECT_EQ(&perHost->dialerForRequest(host), direct.get()) << host;
  for (std::string host : {"11.0.0.1", "corpexample", "Corp.Example", "db1.corp", "db", "192.168.1.6", "example.com"}) {
    auto* s = dynamic_cast<socks5*>(&perHost->dialerForRequest(host));
    ASSERT_NE(s, nullptr) << host;
    EXPECT_EQ(s->addr, "127.0.0.1:1081");  // read as socks://127.0.0.1:1081
  }
}

TEST(FromEnvironment, OrderAndFallback) {
  auto direct = std::make_shared<timeoutCapableDialer>(30s);
  {
    ScopedEnv env({});
    EXPECT_EQ(FromEnvironment(direct), direct);
  }
  {
    // An unusable SOCKS_SERVER is skipped; ALL_PROXY is next. No NO_PROXY: the SOCKS dialer itself.
    ScopedEnv env({{"SOCKS_SERVER", "ftp://x:21"}, {"ALL_PROXY", "socks5://a:1"}, {"all_proxy", "socks5://b:2"}});
    auto d = FromEnvironment(direct);
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr, "a:1");
  }
  {
    ScopedEnv env({{"all_proxy", "socks5://b:2"}, {"no_proxy", "b"}});
    EXPECT_NE(dynamic_cast<PerHost*>(FromEnvironment(direct).get()), nullptr);
  }
}

TEST(PerHost, Lists) {
  auto def = std::make_shared<timeoutCapableDialer>(1s), bypass = std::make_shared<timeoutCapableDialer>(1s);
  PerHost p(def, bypass);
  p.AddFromString(" fd00::/8,,2001:db8::1, *.example., not/a/cidr ,host.local.");
  EXPECT_EQ(&p.dialerForRequest("fd12::3"), bypass.get());
  EXPECT_EQ(&p.dialerForRequest("2001:db8::1"), bypass.get());
  EXPECT_EQ(&p.dialerForRequest("2001:db8::2"), def.get());
  EXPECT_EQ(&p.dialerForRequest("example"), bypass.get());
  EXPECT_EQ(&p.dialerForRequest("www.example"), bypass.get());
  EXPECT_EQ(&p.dialerForRequest("host.local"), bypass.get());
  EXPECT_EQ(&p.dialerForRequest("not"), def.get());
  auto bad = p.Dial("tcp", "no-port", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "address no-port: missing port in address");
}

TEST(EnvProxy, HttpVariables) {
  ScopedEnv env({{"HTTPS_PROXY", "proxy.corp:3128"}, {"NO_PROXY", ".internal, 10.0.0.0/8, api.other:8443"}});
  auto p = EnvProxy::FromEnvironment();
  struct Case {
    std::string url, proxyHost;
  } cases[] = {
      {"https://api.example/v2", "proxy.corp:3128"},  // read as http://proxy.corp:3128
      {"http://api.example/v2", ""},                  // no HTTP_PROXY
      {"https://x.internal/", ""},
      {"https://internal/", "proxy.corp:3128"},  // ".internal" covers names below it only
      {"https://10.2.3.4/", ""},
      {"https://127.0.0.1:8443/", ""},  // loopback never goes through a proxy
      {"https://localhost/", ""},
      {"https://api.other:8443/", ""},
      {"https://api.other/", "proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = p.ProxyFor(*ParseURL(c.url));
    ASSERT_TRUE(r) << r.error().text();
    if (c.proxyHost.empty()) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->Scheme, "http");
      EXPECT_EQ((*r)->Host, c.proxyHost);
    }
  }
}

TEST(NetSetup, ProxyURIs) {
  struct Case {
    std::string uri, error;
  } cases[] = {
      {"", ""},
      {"auto", ""},
      {"http://127.0.0.1:3128", ""},
      {"https://proxy.corp", ""},
      {"socks5://proxy.corp", ""},
      {"socks://u:p@proxy.corp:1080", ""},
      {"ftp://proxy.corp", "unknown scheme ftp"},
      {"socks5://proxy.corp:0", "proxy: invalid port in proxy.corp:0"},
      {"socks5://u:p@", "proxy: invalid URL"},
      {"::1", "parse \"::1\": bad scheme"},
      {"http://proxy:port", "parse \"http://proxy:port\": port number was not a decimal number between 0 and 65535"},
      // Credentials never appear in the texts.
      {"http://u:s3cret@proxy:port",
       "parse \"http://xxxxx@proxy:port\": port number was not a decimal number between 0 and 65535"},
      {"socks5://u:s3cret@proxy.corp:0", "proxy: invalid port in proxy.corp:0"},
      {"http://u:s3cret@[::1/", "parse \"http://xxxxx@[::1/\": bad IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto err = NetSetup(c.uri, false, false);
    EXPECT_EQ(runtime::FormatError(err), c.error.empty() ? "<nil>" : c.error);
  }
  NetSetup("", false, false);
}

TEST(NetSetup, EmbeddedBundleHoldsRoots) {
  EXPECT_GT(CountPEMCertificates(CaBundle()), 100);
  EXPECT_EQ(loadCaRootCerts(), std::string(CaBundle()));
  EXPECT_EQ(CountPEMCertificates("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), 0);
}

}  // namespace
}  // namespace qz::net
