// Replays the capture fixtures of tests/fixtures through a sniffer reading the file with libpcap,
// and compares connection codes and handler offers with what the captures hold. The expected
// numbers come from `tcpdump -nr <file>` (es_session.pcap, recorded by record_es_capture.sh) and
// from the scenario of make_synthetic.py (tcp_edges.pcap): with a handler that consumes every
// offer, each data segment is offered once when it arrives, except exact retransmissions.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using testing::RecordingHandler;

struct Offers {
  int requests = 0;
  uint64_t requestBytes = 0;
  int responses = 0;
  uint64_t responseBytes = 0;
  int resets = 0;
  int partial = 0;  // offers without reader
  bool operator==(const Offers&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Offers& o) {
  return os << "{req " << o.requests << "/" << o.requestBytes << " rsp " << o.responses << "/" << o.responseBytes
            << " resets " << o.resets << " partial " << o.partial << "}";
}

struct Replay {
  std::vector<int> events;
  std::vector<Offers> offers;  // per connection, in creation order
};

Replay ReplayFixture(const std::string& fixture, std::vector<net::TCPAddr> binds, CapSyncMode mode = CapSync) {
  Replay out;
  auto pcap = capture::Pcap::OpenOffline(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/" + fixture);
  EXPECT_TRUE(pcap.has_value()) << fixture;
  if (!pcap) return out;
  std::vector<std::shared_ptr<RecordingHandler::Log>> logs;
  std::mutex mu;
  auto factory = [&]() -> std::unique_ptr<TcpConnectionHandler> {
    std::lock_guard l(mu);
    logs.push_back(std::make_shared<RecordingHandler::Log>());
    return std::make_unique<RecordingHandler>(logs.back());
  };
  SnifferResult r =
      TcpConnectionSniffer::Setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap)),
                                  {.device = {.Name = "file", .Binds = binds}, .supportIPv6 = true}, factory);
  EXPECT_TRUE(r.sniffer) << r.err.text();
  if (!r.sniffer) return out;
  auto events = std::make_shared<ConnectionEventChan>(64);
  r.sniffer->ConnectionEvent = events;
  r.sniffer->syncMode = mode;
  // The event queue holds 64; drain it while the capture runs.
  std::thread drain([&] {
    while (auto e = events->recv()) out.events.push_back(*e);
  });
  r.sniffer->Run(8000);
  events->close();
  drain.join();
  for (auto& log : logs) {
    Offers o;
    auto calls = log->snapshot();
    size_t d = 0;
    for (const auto& c : calls) {
      if (c == "RESET") ++o.resets;
      if (c.size() > 3 && c[3] == '-') ++o.partial;
      if (c.size() > 3 && c[3] == '+') {
        uint64_t n = log->data[d++].size();
        if (c.starts_with("REQ")) {
          ++o.requests;
          o.requestBytes += n;
        } else {
          ++o.responses;
          o.responseBytes += n;
        }
      }
    }
    out.offers.push_back(o);
  }
  return out;
}

net::TCPAddr Bind(const char* ip, uint16_t port) { return net::TCPAddr{*net::IP::Parse(ip), port}; }

TEST(FixtureReplayTest, RecordedElasticsearchSession) {
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    Replay r = ReplayFixture("es_session.pcap", {Bind("127.0.0.1", 9200)}, mode);
    // Four connections: SYN each; closed by the client's FIN, FIN, RST, and the server's FIN.
    EXPECT_EQ(r.events, (std::vector<int>{1, 4, 1, 4, 1, 5, 1, 4}));
    // Data segments per connection (tcpdump), and request messages (client data after server data).
    const std::vector<Offers> want = {
        {7, 1277, 25, 19674, 4, 0},
        {5, 937, 6, 1368, 3, 0},
        {1, 54, 2, 394, 1, 0},
        {1, 54, 2, 344, 1, 0},
    };
    ASSERT_EQ(r.offers.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      Offers got = r.offers[i];
      got.partial = 0;  // announcements of ends without data depend on the handler, checked elsewhere
      EXPECT_EQ(got, want[i]) << "connection " << i;
    }
  }
}

TEST(FixtureReplayTest, TcpEdgeCases) {
  Replay r = ReplayFixture("tcp_edges.pcap", {Bind("10.0.0.5", 9200), Bind("2001:db8::5", 9200)});
  // A FIN, B FIN, C FIN, D RST (client), E FIN, F RST (server, IPv6).
  EXPECT_EQ(r.events, (std::vector<int>{1, 4, 1, 4, 1, 4, 1, 5, 1, 4, 1, 5}));
  const std::vector<std::pair<int, uint64_t>> requests = {{1, 70}, {1, 70}, {1, 70}, {1, 70}, {1, 70}, {2, 140}};
  // B: out of order, all four offered; C: the duplicated 1000-byte segment is dropped; D: the
  // segments around the gap; E: 16 segments across the wrap; F: two exchanges.
  const std::vector<std::pair<int, uint64_t>> responses = {{1, 172},  {4, 3073},  {3, 2073},
                                                           {3, 2073}, {16, 1573}, {2, 544}};
  ASSERT_EQ(r.offers.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(std::make_pair(r.offers[i].requests, r.offers[i].requestBytes), requests[i]) << "connection " << i;
    EXPECT_EQ(std::make_pair(r.offers[i].responses, r.offers[i].responseBytes), responses[i]) << "connection " << i;
  }
}

TEST(FixtureReplayTest, LinkFramings) {
  // The framing fixtures (see their .expect files) hold a request of 70 bytes repeated with the
  // same sequence number (retransmissions), plus SYNs and stray segments of other connections.
  struct Case {
    const char* fixture;
    std::vector<net::TCPAddr> binds;
    std::vector<int> events;
    std::vector<std::pair<int, uint64_t>> requests;  // per connection
  };
  const Case cases[] = {
      // 127.0.0.1:40000 data (new, without SYN); [::1] responses of an unknown connection.
      {"framing_sll.pcap", {Bind("127.0.0.1", 9200), Bind("::1", 9200)}, {2}, {{1, 70}}},
      // 127.0.0.1:40000 data; an IPv6 client SYN, twice.
      {"framing_null.pcap", {Bind("127.0.0.1", 9200), Bind("::1", 9200)}, {2, 1}, {{1, 70}, {0, 0}}},
      // 10.0.0.9:51000 data; an IPv6 SYN twice; a response that acknowledges too little; a second
      // request of 5 bytes; all flags set (FIN) ends it.
      {"framing_ethernet.pcap", {Bind("10.0.0.5", 9200), Bind("2001:db8::5", 9200)}, {2, 1, 4}, {{2, 75}, {0, 0}}},
      // a truncated frame and a bare ACK of an unknown connection.
      {"truncated_ethernet.pcap", {Bind("10.0.0.5", 9200)}, {}, {}},
      // raw IP: data to 192.168.1.1:9200; a FIN of an unknown IPv6 connection.
      {"framing_raw.pcap", {Bind("192.168.1.1", 9200), Bind("fe80::1", 9200)}, {2}, {{1, 70}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    Replay r = ReplayFixture(tc.fixture, tc.binds);
    EXPECT_EQ(r.events, tc.events);
    std::vector<std::pair<int, uint64_t>> got;
    for (const auto& o : r.offers) got.emplace_back(o.requests, o.requestBytes);
    EXPECT_EQ(got, tc.requests);
  }
}

}  // namespace
}  // namespace qz::tcp
