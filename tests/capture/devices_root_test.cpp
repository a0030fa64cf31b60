// Capture devices against real components: live capture on the loopback device with the composed
// filter, and the devices and addresses of a joined network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture/bpf_filter.h"
#include "capture/network_devices.h"
#include "support/loopback_http_server.h"
#include "support/netns_fixture.h"
#include "sys/net_namespace.h"

namespace qz::capture {
namespace {

using namespace std::chrono_literals;

struct Seen {
  uint16_t src, dst;
  std::string payload;
};

TEST(LiveCaptureTest, LoopbackCarriesExactlyTheServersPackets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture packets";
  testing::LoopbackHttpServer server(9200), other(0);
  ASSERT_NE(server.port(), other.port());

  auto handle = CustomPcapOpenLive("lo", 8388608, 65552, false, 0);
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  Pcap& pcap = **handle;
  EXPECT_EQ(pcap.Timeout, 10) << "a time-out of 0 opens as 10 ms";
  EXPECT_EQ(pcap.Snaplen, 65552);
  net::TCPAddr bind{net::IP::V4(127, 0, 0, 1), server.port()};
  auto filter = composeBPF(false, 0, 0, 0, true, pcap.Datalink(), "lo", {bind}, true, {});
  ASSERT_TRUE(filter.has_value()) << filter.error().text();
  ASSERT_TRUE(pcap.Setfilter(filter->filter).has_value());

  std::mutex mu;
  std::vector<Seen> seen;
  std::thread loop([&] {
    pcap.LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
      std::lock_guard lock(mu);
      seen.push_back({p.Source, p.Dest, std::string(p.Payload.begin(), p.Payload.end())});
      return false;
    });
  });
  EXPECT_EQ(other.get().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(server.get().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(other.get().rfind("HTTP/1.1 200 OK", 0), 0u);

  // Wait for the server's reply and the end of its connection to come through.
  auto done = [&] {
    std::lock_guard lock(mu);
    int fins = 0;
    bool reply = false;
    for (const auto& s : seen) reply |= s.payload.rfind("HTTP/1.1 200 OK", 0) == 0, fins += s.payload.empty();
    return reply && fins >= 2;
  };
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(100ms);  // let a stray packet of the other server show up, if any
  pcap.BreakLoop();
  loop.join();

  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  bool request = false, reply = false;
  for (const auto& s : seen) {
    EXPECT_TRUE(s.src == server.port() || s.dst == server.port()) << s.src << " -> " << s.dst;
    EXPECT_NE(s.src, other.port());
    EXPECT_NE(s.dst, other.port());
    request |= s.dst == server.port() && s.payload.rfind("GET / HTTP/1.1", 0) == 0;
    reply |= s.src == server.port() && s.payload.rfind("HTTP/1.1 200 OK", 0) == 0;
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(reply);
}

template <class F>
void onOwnThread(F f) {
  std::thread(f).join();
}

TEST(NamespaceDevicesTest, DevicesAndAddressesOfTheJoinedNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  testing::TestNetns netns;
  ASSERT_TRUE(netns.ok()) << "could not set up network namespace " << netns.name();
  std::string host = testing::TestNetns::containerHostname();
  auto server = netns.startServer(host, "9200");
  ASSERT_TRUE(server);

  sys::NetNamespaces ns(sys::EnableNamespaces(), {1h, 1h, [] {}});
  auto* previous = sys::SetProcessNetNamespaces(&ns);
  bool joined = false;
  onOwnThread([&] { joined = sys::SetupNetNamespace(*sys::ParseBindings("HN=" + host + "@(0.0.0.0:9200)", true)); });
  ASSERT_TRUE(joined);

  // Every operation below runs on a fresh thread of the host namespace and enters the joined one.
  struct Case {
    const char* device;
    const char* bindings;
    bool ipv6;
    std::string want;
  };
  const Case cases[] = {
      {"any", "0.0.0.0:9200", false, "any(10.0.0.5:9200 | 10.0.1.5:9200 | 127.0.0.1:9200)"},
      {"any", "[::]:9200", false, "any(10.0.0.5:9200 | 10.0.1.5:9200 | 127.0.0.1:9200)"},
      {"any", "[::]:9200", true,
       "any(10.0.0.5:9200 | 10.0.1.5:9200 | 127.0.0.1:9200 | [2001:db8::5]:9200 | [::1]:9200 | [fe80::1]:9200)"},
      {"any", "[2001:db8::5]:9200", false, "any()"},
      {"any", "10.0.0.5:9200,10.0.0.5:9200", false, "any(10.0.0.5:9200)"},
      // 10.0.1.5 is a secondary address labelled qzv0:1: still one of qzv0's.
      {"qzv0", "0.0.0.0:9200", false, "qzv0(10.0.0.5:9200 | 10.0.1.5:9200)"},
      {"qzv0", "10.0.1.5:9200", false, "qzv0(10.0.1.5:9200)"},
      {"lo", "0.0.0.0:9200", false, "lo(IsLoopback 127.0.0.1:9200)"},
      {"qzv1", "0.0.0.0:9200", false, "qzv1()"},  // no addresses
  };
  for (const auto& c : cases) {
    std::string got;
    onOwnThread([&] { got = DenormalizeBindings(c.bindings, c.ipv6, true, c.device).String(); });
    EXPECT_EQ(got, c.want) << c.device << " " << c.bindings;
  }

  std::vector<std::string> v4, v6;
  std::string signature;
  bool opened = false;
  onOwnThread([&] {
    v4 = parseIfaceBinding("qzv.*:9200, lo:9200", false);
    v6 = parseIfaceBinding("qzv.*:9200, lo:9200", true);
    signature = computeCurrentBindings({}, "0.0.0.0:9200", false);
    // qzv0 exists only in the joined namespace.
    opened = CustomPcapOpenLive("qzv0", 1 << 20, 65552, false, 0).has_value();
  });
  EXPECT_EQ(v4, (std::vector<std::string>{"10.0.0.5:9200", "10.0.1.5:9200"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"10.0.0.5:9200", "10.0.1.5:9200", "[2001:db8::5]:9200"}));
  EXPECT_EQ(signature, "any-10.0.0.5:9200-10.0.1.5:9200-127.0.0.1:9200-");
  EXPECT_TRUE(opened);
  sys::SetProcessNetNamespaces(previous);
  bool openedOutside = true;
  onOwnThread([&] { openedOutside = CustomPcapOpenLive("qzv0", 1 << 20, 65552, false, 0).has_value(); });
  EXPECT_FALSE(openedOutside) << "without the joined namespace there is no qzv0";
}

}  // namespace
}  // namespace qz::capture
