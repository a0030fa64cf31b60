// The SOCKS5 client against a scripted peer (for the answers a real proxy will not give) and
// against a real proxy with username/password authentication.
#include "net/socks5.h"

#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "support/proxies.h"

namespace qz::net {
namespace {

using testing::PeerStep;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

const std::string kGreetNoAuth = bytes({5, 1, 0});
const std::string kGreetAuth = bytes({5, 2, 0, 2});
// A connect request for 10.0.0.1:80.
const std::string kRequest = bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});

struct Socks5Case {
  std::string name;
  std::string user, password;
  std::string dest;
  std::vector<PeerStep> script;
  std::string error;       // with "ADDR" for the peer's address; empty: the dial succeeds
  std::string received{};  // the bytes the peer must have read (when not empty)
};

// Test names show the case's name, not a dump of its bytes.
void PrintTo(const Socks5Case& c, std::ostream* os) { *os << c.name; }

class Socks5Test : public ::testing::TestWithParam<Socks5Case> {};

TEST_P(Socks5Test, Exchange) {
  const auto& c = GetParam();
  ScriptedPeer peer(c.script);
  socks5 d(c.user, c.password, peer.addr(), std::make_shared<timeoutCapableDialer>(5s));
  Context ctx{std::chrono::steady_clock::now() + 10s};
  auto conn = d.Dial("tcp", c.dest, &ctx);
  if (c.error.empty()) {
    ASSERT_TRUE(conn) << conn.error().text();
  } else {
    ASSERT_FALSE(conn);
    std::string want = c.error;
    if (auto at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, peer.addr());
    EXPECT_EQ(conn.error().text(), want);
  }
  conn = runtime::Error("closed");  // close our end so that the peer's script ends
  if (!c.received.empty()) {
    EXPECT_EQ(peer.Received(), c.received);
  }
}

const std::string kOk = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});

INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5Test,
    ::testing::Values(
        Socks5Case{"NoAuthIPv4", "", "", "10.0.0.1:80", {{3, bytes({5, 0})}, {10, kOk}}, "", kGreetNoAuth + kRequest},
        Socks5Case{"MappedIPv6CountsAsIPv4",
                   "",
                   "",
                   "[::ffff:10.0.0.1]:80",
                   {{3, bytes({5, 0})}, {10, kOk}},
                   "",
                   kGreetNoAuth + kRequest},
        Socks5Case{
            "IPv6", "", "", "[::1]:443", {{3, bytes({5, 0})}, {22, kOk}}, "", kGreetNoAuth + bytes({5, 1, 0, 4,   0, 0,
                                                                                                    0, 0, 0, 0,   0, 0,
                                                                                                    0, 0, 0, 0,   0, 0,
                                                                                                    0, 1, 1, 0xbb})},
        Socks5Case{"HostNameAndDomainBoundAddress",
                   "",
                   "",
                   "db.example:9200",
                   {{3, bytes({5, 0})}, {17, bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1})}},
                   "",
                   kGreetNoAuth + bytes({5, 1, 0, 3, 10}) + "db.example" + bytes({0x23, 0xf0})},
        Socks5Case{"OneLetterUserEmptyPassword",
                   "u",
                   "",
                   "10.0.0.1:80",
                   {{4, bytes({5, 2})}, {4, bytes({1, 0})}, {10, kOk}},
                   "",
                   kGreetAuth + bytes({1, 1, 'u', 0}) + kRequest},
        Socks5Case{"CredentialsRejected",
                   "u",
                   "p",
                   "10.0.0.1:80",
                   {{4, bytes({5, 2})}, {5, bytes({1, 1})}},
                   "proxy: SOCKS5 proxy at ADDR rejected username/password",
                   kGreetAuth + bytes({1, 1, 'u', 1, 'p'})},
        Socks5Case{"UnexpectedVersion",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({4, 0})}},
                   "proxy: SOCKS5 proxy at ADDR has unexpected version 4"},
        Socks5Case{"NoAcceptableMethod",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 255})}},
                   "proxy: SOCKS5 proxy at ADDR requires authentication"},
        Socks5Case{"ClosedBeforeGreetingReply",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, "", true}},
                   "proxy: failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
        Socks5Case{"ClosedInGreetingReply",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5}), true}},
                   "proxy: failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
        Socks5Case{"ClosedBeforeAuthReply",
                   "u",
                   "p",
                   "10.0.0.1:80",
                   {{4, bytes({5, 2})}, {5, "", true}},
                   "proxy: failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
        Socks5Case{"ClosedBeforeConnectReply",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, "", true}},
                   "proxy: failed to read connect reply from SOCKS5 proxy at ADDR: EOF"},
        Socks5Case{"GeneralFailure",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 1, 0, 1})}},
                   "proxy: SOCKS5 proxy at ADDR failed to connect: general failure"},
        Socks5Case{"ConnectionRefused",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 5, 0, 1})}},
                   "proxy: SOCKS5 proxy at ADDR failed to connect: connection refused"},
        Socks5Case{"AddressTypeNotSupported",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 8, 0, 1})}},
                   "proxy: SOCKS5 proxy at ADDR failed to connect: address type not supported"},
        Socks5Case{"UnknownReplyCode",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 9, 0, 1})}},
                   "proxy: SOCKS5 proxy at ADDR failed to connect: unknown error"},
        Socks5Case{"UnknownBoundAddressType",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 7})}},
                   "proxy: got unknown address type 7 from SOCKS5 proxy at ADDR"},
        Socks5Case{"ClosedBeforeDomainLength",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3}), true}},
                   "proxy: failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
        Socks5Case{"BoundAddressCut",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 1, 2}), true}},
                   "proxy: failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
        Socks5Case{"BoundPortMissing",
                   "",
                   "",
                   "10.0.0.1:80",
                   {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 1, 2, 3, 4}), true}},
                   "proxy: failed to read port from SOCKS5 proxy at ADDR: EOF"},
        Socks5Case{"HostNameTooLong",
                   "",
                   "",
                   std::string(256, 'h') + ":80",
                   {{3, bytes({5, 0})}, {1, "", true}},
                   "proxy: destination hostname too long: " + std::string(256, 'h'),
                   kGreetNoAuth},
        Socks5Case{"PortNotANumber", "", "", "db:http", {{1, "", true}}, "proxy: failed to parse port number: http"},
        Socks5Case{"PortOutOfRange", "", "", "db:65536", {{1, "", true}}, "proxy: port number out of range: 65536"}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5, RefusesOtherNetworks) {
  socks5 d("", "", "127.0.0.1:1", std::make_shared<timeoutCapableDialer>(1s));
  auto conn = d.Dial("udp", "10.0.0.1:53", nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5, SilentProxyEndsAtTheDeadline) {
  ScriptedPeer peer({{3, "", false, true}});
  socks5 d("", "", peer.addr(), std::make_shared<timeoutCapableDialer>(5s));
  Context ctx{std::chrono::steady_clock::now() + 300ms};
  auto conn = d.Dial("tcp", "10.0.0.1:80", &ctx);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("proxy: failed to read greeting from SOCKS5 proxy at " + peer.addr() +
                                              ": read tcp 127.0.0.1:"))
      << conn.error().text();
  EXPECT_TRUE(conn.error().text().ends_with(": i/o timeout")) << conn.error().text();
}

TEST(Socks5, RealProxyWithPasswordAuthentication) {
  testing::Microsocks proxy("agent", "s3cret");
  ScriptedPeer target({{5, "world"}});
  std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
  auto direct = std::make_shared<timeoutCapableDialer>(5s);
  Context ctx{std::chrono::steady_clock::now() + 10s};

  auto conn = socks5("agent", "s3cret", addr, direct).Dial("tcp", target.addr(), &ctx);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_FALSE(WriteAll(*conn, "hello", &ctx));
  char buf[5];
  ASSERT_FALSE(ReadFull(*conn, buf, 5, &ctx));
  EXPECT_EQ(std::string(buf, 5), "world");
  conn->Close();
  EXPECT_EQ(target.Received(), "hello");

  auto wrong = socks5("agent", "wrong", addr, direct).Dial("tcp", target.addr(), &ctx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "proxy: SOCKS5 proxy at " + addr + " rejected username/password");

  auto none = socks5("", "", addr, direct).Dial("tcp", target.addr(), &ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "proxy: SOCKS5 proxy at " + addr + " requires authentication");
}

}  // namespace
}  // namespace qz::net
