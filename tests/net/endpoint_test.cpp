#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qz::net {
namespace {

TEST(EndpointTest, GetIPAndGetIPStr) {
  struct Case {
    std::string text, want;  // canonical text; empty: none
    int len;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"[127.0.0.1]", "127.0.0.1", 4},
      {"::ffff:192.168.0.1", "192.168.0.1", 4},
      {"[::1]", "::1", 16},
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5", 16},
      {"2001:db8:0:1:0:0:0:5", "2001:db8:0:1::5", 16},       // the longest zero run
      {"2001:0:0:1:0:0:0:5", "2001:0:0:1::5", 16},           // first of equal runs loses to longer
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},  // a single zero group stays
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 16},               // first of equal runs
      {"FE80::A", "fe80::a", 16},
      {"::", "::", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"[::1", "", 0},
      {"::1]", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"01.2.3.4", "", 0},
      {"1.2.3", "", 0},
      {"256.1.1.1", "", 0},
      {"localhost", "", 0},
      {"fe80::1%eth0", "", 0},
      {"[]", "", 0},
  };
  for (const auto& c : cases) {
    auto ip = GetIP(c.text);
    EXPECT_EQ(ip.has_value(), !c.want.empty()) << c.text;
    if (ip) {
      EXPECT_EQ(int(ip->len), c.len) << c.text;
    }
    EXPECT_EQ(GetIPStr(c.text), c.want) << c.text;
  }
}

TEST(EndpointTest, GetBindStr) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      {"[::1]:9200", "[::1]:9200"},
      {"0:9200", "[::]:9200"},
      {"::ffff:10.0.0.1:80", "10.0.0.1:80"},
      {"::1:80", "[::1]:80"},  // unbracketed IPv6: the port follows the last colon
      {"2001:db8::5:9200", "[2001:db8::5]:9200"},
      {"[2001:DB8::5]:09200", "[2001:db8::5]:9200"},
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"localhost:9200", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4", ""},
      {":80", ""},
      {"[]:80", ""},
      {"[:]:80", ""},
      {"0:", ""},
      {"1:9", ""},
      {"[::1]9200", ""},
      {" 1.2.3.4:80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBindStr(c.text), c.want) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(GetBindStr(c.want), c.want) << "normal form is stable: " << c.want;
    }
  }
}

TEST(EndpointTest, SplitHostAndPort) {
  struct Case {
    std::string text, host;  // host empty: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"db.local:9200", "db.local", 9200},
      {"[::1]:80", "::1", 80},
      {"[db]:0", "db", 0},
      {"db.local:65535", "db.local", 65535},
      {"db local:9200", "", 0},
      {":9200", "", 0},
      {"db:65536", "", 0},
      {"db:", "", 0},
      {"db", "", 0},
      {"a,b:1", "", 0},
      {"u@db:1", "", 0},
      {"db!:1", "", 0},
      {"[]:1", "", 0},
      {"[a[b]:1", "", 0},
      {"db:x1", "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostAndPort(c.text);
    EXPECT_EQ(hp.has_value(), !c.host.empty()) << c.text;
    if (hp) {
      EXPECT_EQ(hp->host, c.host) << c.text;
      EXPECT_EQ(hp->port, c.port) << c.text;
    }
  }
}

TEST(EndpointTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:9200"), std::vector<std::string>{"127.0.0.1:9200"});
  EXPECT_EQ(GetOrResolveBindStr("0:1"), std::vector<std::string>{"[::]:1"});
  auto local = GetOrResolveBindStr("localhost:9200");
  ASSERT_FALSE(local.empty());
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:9200"), local.end());
  for (const auto& b : local) EXPECT_EQ(GetBindStr(b), b) << "each entry is in normal form";
  EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size()) << "each address once";
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:9200").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  EXPECT_TRUE(GetOrResolveBindStr("local host:1").empty());
}

// The resolver reads old numeric forms as other addresses (0177.0.0.1 is 127.0.0.1, 10.1 is
// 10.0.0.1): they are refused with a reason instead of captured on the wrong host.
TEST(EndpointTest, NumericFormsOtherThanPlainLiteralsAreRefused) {
  for (std::string host : {"0177.0.0.1", "010.0.0.1", "10.1", "127.1", "2130706433", "0x7f.0.0.1", "0x7f000001",
                           "127.0.0.01", "127.0.0.1.", "300.1.1.1", "host.123"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(GetOrResolveBindStr(host + ":9200").empty());
    auto r = ResolveBindStr(host + ":9200");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "endpoint \"" + host + ":9200\": \"" + host +
                                    "\" is neither a host name nor an address in plain form; write an IPv4 "
                                    "address as four decimal numbers without leading zeros (a.b.c.d)");
  }
  struct Case {
    std::string text, want;
  } accepted[] = {
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      {"[::ffff:127.0.0.1]:9200", "127.0.0.1:9200"},
      {"[fe80::1%lo]:9200", "[fe80::1]:9200"},  // an IPv6 literal with its zone
      {"localhost:9200", "127.0.0.1:9200"},
  };
  for (const auto& c : accepted) {
    auto r = ResolveBindStr(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_NE(std::find(r->begin(), r->end(), c.want), r->end()) << c.text;
  }
  EXPECT_EQ(ResolveBindStr("db:99999").error().text(),
            "endpoint \"db:99999\": not an address or host name, a colon and a port from 0 to 65535");
  EXPECT_EQ(ResolveBindStr("no-such-host.invalid:1").error().text().rfind("lookup no-such-host.invalid: ", 0), 0u);
}

TEST(EndpointTest, AddressClasses) {
  struct Case {
    std::string ip;
    bool global, loopback, unspecified;
  };
  const Case cases[] = {
      {"10.0.0.5", true, false, false},    {"127.0.0.1", false, true, false},
      {"0.0.0.0", false, false, true},     {"255.255.255.255", false, false, false},
      {"224.0.0.1", false, false, false},  {"169.254.1.1", false, false, false},
      {"::1", false, true, false},         {"::", false, false, true},
      {"fe80::1", false, false, false},    {"ff02::1", false, false, false},
      {"2001:db8::5", true, false, false}, {"::ffff:127.0.0.1", false, true, false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.ip;
  }
  EXPECT_EQ((TCPAddr{*IP::Parse("::ffff:1.2.3.4"), 5}.String()), "1.2.3.4:5");
  EXPECT_EQ((TCPAddr{*IP::Parse("fe80::1"), 5}.String()), "[fe80::1]:5");
}

}  // namespace
}  // namespace qz::net
