#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/panic.h"
#include "support/output_capture.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;

const uint32_t kServer = V4(10, 0, 0, 5);
const uint32_t kClient = V4(10, 0, 0, 9);

std::vector<int> Drain(ConnectionEventChan& ch) {
  std::vector<int> out;
  while (auto e = ch.tryRecv()) out.push_back(*e);
  return out;
}

// A sniffer of `set` (by default a set of its own) on an in-memory source with server binding
// 10.0.0.5:9200; every connection's handler logs into its own log, in creation order.
struct Harness {
  explicit Harness(std::string device = "fake0", RecordingHandler::Answer answer = nullptr,
                   std::shared_ptr<SnifferSet> set = nullptr) {
    source = fake.get();
    auto src = std::make_unique<ForwardingSource>(source);
    auto factory = [this, answer]() -> std::unique_ptr<TcpConnectionHandler> {
      logs.push_back(std::make_shared<RecordingHandler::Log>());
      return std::make_unique<RecordingHandler>(logs.back(), answer);
    };
    const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), 9200};
    sniffer = TcpConnectionSniffer::New(std::move(src), {.device = {.Name = device, .Binds = {server}}}, factory, set);
    sniffer->ConnectionEvent = events;
  }
  std::unique_ptr<FakeSource> fake = std::make_unique<FakeSource>();  // outlives the sniffer's use of it
  FakeSource* source;
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::shared_ptr<ConnectionEventChan> events = std::make_shared<ConnectionEventChan>(64);
  std::vector<std::shared_ptr<RecordingHandler::Log>> logs;
};

TcpPacket C2S(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload = {}) {
  return Pkt(kClient, port, kServer, 9200, seq, ack, flags, payload);
}
TcpPacket S2C(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload = {}) {
  return Pkt(kServer, 9200, kClient, port, seq, ack, flags, payload);
}

TEST(SnifferTest, DirectionKeysAndConnectionCodes) {
  Harness h;
  const uint16_t A = kFlagACK, PA = kFlagACK | kFlagPSH;
  h.source->packets = {
      S2C(51000, 700, 100, PA, "orphan"),         // response of an unknown connection: nothing
      C2S(51000, 100, 700, A),                    // bare ACK of an unknown connection: nothing
      S2C(51001, 900, 300, kFlagSYN | A),         // SYN-ACK: picked up without the client's SYN
      C2S(51002, 500, 0, kFlagSYN),               // client SYN
      C2S(51000, 100, 700, PA, "GET /"),          // request: picked up without SYN
      S2C(51000, 700, 105, PA, "200 OK"),         // its response, same key
      C2S(51000, 105, 706, kFlagRST | kFlagFIN),  // RST with FIN counts as FIN
      S2C(51001, 901, 300, kFlagRST),             // RST
      C2S(51002, 501, 0, kFlagFIN | A),
      C2S(51002, 502, 0, kFlagFIN | A),  // the connection is gone: ignored
  };
  auto [req0, rsp0] = h.sniffer->GetGlobalStats();
  h.sniffer->Run(100);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{2, 1, 2, 4, 5, 4}));
  ASSERT_EQ(h.logs.size(), 3u);
  Calls third = h.logs[2]->snapshot();  // 51000's handler
  EXPECT_NE(std::find(third.begin(), third.end(), "REQ+5"), third.end());
  EXPECT_NE(std::find(third.begin(), third.end(), "RSP+6"), third.end());
  EXPECT_EQ(h.logs[2]->data[0], "GET /");
  auto [req1, rsp1] = h.sniffer->GetGlobalStats();
  EXPECT_EQ(req1 - req0, 6u * 40 + 5);  // every packet counts, headers included
  EXPECT_EQ(rsp1 - rsp0, 4u * 40 + 12);
  EXPECT_TRUE(h.source->closed);
  EXPECT_FALSE(h.sniffer->GetPacketStats().has_value());  // not running any more
}

TEST(SnifferTest, LeastRecentlyUsedEviction) {
  Harness h;
  const uint16_t PA = kFlagACK | kFlagPSH;
  h.source->packets = {
      C2S(1, 10, 0, kFlagSYN),  // a
      C2S(2, 20, 0, kFlagSYN),  // b
      C2S(1, 11, 5, PA, "x"),   // a is used: b is now the least recently used
      C2S(3, 30, 0, kFlagSYN),  // c evicts b
      C2S(2, 21, 5, PA, "y"),   // b again, evicts a
      C2S(3, 31, 5, kFlagACK),  // a bare ACK after no request payload: not a use
      C2S(4, 40, 0, kFlagSYN),  // evicts c
  };
  h.sniffer->Run(2);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{1, 1, 6, 1, 6, 2, 6, 1}));
  ASSERT_EQ(h.logs.size(), 5u);
  Calls b = h.logs[1]->snapshot();
  EXPECT_EQ(b.back(), "CLEAR");  // the evicted connection was closed
}

// The table and its usage list grow with the connections seen, not with max-conn: a limit of
// 100,000,000 costs little memory, and eviction at a limit reached after growing is unchanged.
TEST(SnifferTest, TableGrowsWithUseUpToMaxConn) {
  struct Case {
    uint32_t maxConn;
    int connections;
  } cases[] = {{1500, 3000}, {100'000'000, 3000}};
  for (const auto& c : cases) {
    Harness h;
    h.events = std::make_shared<ConnectionEventChan>(2 * c.connections);
    h.sniffer->ConnectionEvent = h.events;
    for (int i = 0; i < c.connections; ++i) h.source->packets.push_back(C2S(uint16_t(1000 + i), 10, 0, kFlagSYN));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    h.sniffer->Run(c.maxConn);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << c.maxConn;  // KiB

    std::vector<int> want;
    for (int i = 0; i < c.connections; ++i) {
      if (uint32_t(i) >= c.maxConn) want.push_back(ConnCloseLru);
      want.push_back(ConnOpenSyn);
    }
    EXPECT_EQ(Drain(*h.events), want) << c.maxConn;
    ASSERT_EQ(h.logs.size(), size_t(c.connections));
    if (c.maxConn < uint32_t(c.connections)) {
      // The oldest connections went first: the first one was closed when the last came in.
      EXPECT_EQ(h.logs.front()->snapshot().back(), "CLEAR");
    }
  }
}

TEST(SnifferTest, GivenUpConnectionsReachNoHandler) {
  Harness h("fake0", [](bool, TcpReader*) { return DecoderGiveUp; });
  const uint16_t PA = kFlagACK | kFlagPSH;
  h.source->packets = {
      C2S(7, 10, 5, PA, "\x16\x03\x01"),
      S2C(7, 5, 13, PA, "\x16\x03\x03"),
      C2S(7, 13, 8, PA, "more"),
  };
  auto [req0, rsp0] = h.sniffer->GetGlobalStats();
  h.sniffer->Run(10);
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{2, 9}));
  Calls calls = h.logs[0]->snapshot();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c[3] == '+'; }), 1);
  auto [req1, rsp1] = h.sniffer->GetGlobalStats();
  EXPECT_EQ(req1 - req0, 2u * 40 + 7);
  EXPECT_EQ(rsp1 - rsp0, 40u + 3);
}

TEST(SnifferTest, ZeroCapacityEndsRunWithAWarning) {
  Harness h;
  h.source->packets = {C2S(1, 10, 0, kFlagSYN)};
  qz::testing::OutputCapture stderrCapture;
  h.sniffer->Run(0);
  std::string err = stderrCapture.Take();
  EXPECT_NE(err.find("TCP sniffer exiting with panic: fake0 invalid list capacity"), std::string::npos) << err;
  EXPECT_TRUE(h.source->closed);
}

TEST(SnifferTest, HandlerPanicInSyncModeEndsTheSniffer) {
  Harness h("fake0", [](bool request, TcpReader*) -> DecoderResponse {
    if (!request) throw runtime::Panic("handler broke");
    return DecoderDone;
  });
  const uint16_t PA = kFlagACK | kFlagPSH;
  h.source->packets = {
      C2S(7, 10, 5, PA, "GET"),
      S2C(7, 5, 13, PA, "boom"),
      C2S(8, 10, 5, PA, "never seen"),
  };
  qz::testing::OutputCapture stderrCapture;
  h.sniffer->Run(10);
  std::string err = stderrCapture.Take();
  EXPECT_NE(err.find("TCP sniffer exiting with panic: fake0 handler broke"), std::string::npos) << err;
  EXPECT_EQ(Drain(*h.events), (std::vector<int>{2}));
  EXPECT_EQ(h.logs.size(), 1u);
  EXPECT_TRUE(h.source->closed);
}

TEST(SnifferTest, TheEndOfOneSnifferStopsTheOthers) {
  auto set = std::make_shared<SnifferSet>();
  Harness longRunning("devA", nullptr, set);
  longRunning.source->holdOpen = true;
  longRunning.source->packets = {C2S(1, 10, 5, kFlagACK | kFlagPSH, "x")};
  auto running = std::async(std::launch::async, [&] { longRunning.sniffer->Run(10); });
  // Wait until it is registered (its statistics become available), then end another sniffer.
  auto tracked = [&] {
    auto stats = longRunning.sniffer->GetPacketStats();
    return stats.has_value() ? stats->ConnTracked : 0u;
  };
  for (int i = 0; i < 5000 && tracked() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tracked(), 1u);
  Harness shortRun("devB", nullptr, set);
  shortRun.sniffer->Run(10);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_GE(longRunning.source->breaks.load(), 1);
  EXPECT_EQ(Drain(*longRunning.events), (std::vector<int>{2}));
}

// Sniffers of different sets stay apart, also on one device: each keeps its own statistics and
// bytes, and the end of one leaves the other running. Sniffers of one set keep their own
// statistics too, count their bytes together, and the end of one stops the others.
TEST(SnifferSetTest, SetsAreIndependentAndSniffersOfASetStopTogether) {
  struct Case {
    const char* name;
    bool oneSet;
    uint64_t requestBytesA, requestBytesB;  // what each sniffer's set has counted
  };
  const Case cases[] = {
      {"two sets on one device", false, 41, 85},
      {"two sniffers of one set on one device", true, 126, 126},
  };
  const uint16_t PA = kFlagACK | kFlagPSH;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto setA = std::make_shared<SnifferSet>();
    auto setB = tc.oneSet ? setA : std::make_shared<SnifferSet>();
    Harness a("dev0", nullptr, setA), b("dev0", nullptr, setB);
    a.source->holdOpen = b.source->holdOpen = true;
    a.source->packets = {C2S(1, 10, 5, PA, "x")};
    b.source->packets = {C2S(2, 10, 5, PA, "yy"), C2S(3, 10, 5, PA, "zzz")};
    auto runA = std::async(std::launch::async, [&] { a.sniffer->Run(10); });
    auto runB = std::async(std::launch::async, [&] { b.sniffer->Run(10); });
    auto tracked = [](Harness& h) {
      auto stats = h.sniffer->GetPacketStats();
      return stats.has_value() ? stats->ConnTracked : 0u;
    };
    for (int i = 0; i < 5000 && (tracked(a) != 1 || tracked(b) != 2); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tracked(a), 1u);
    EXPECT_EQ(tracked(b), 2u);
    EXPECT_EQ(a.sniffer->GetGlobalStats().first, tc.requestBytesA);
    EXPECT_EQ(b.sniffer->GetGlobalStats().first, tc.requestBytesB);

    b.source->BreakLoop();  // B's source ends
    ASSERT_EQ(runB.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (tc.oneSet) {
      ASSERT_EQ(runA.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the set stops together";
      EXPECT_GE(a.source->breaks.load(), 1);
    } else {
      EXPECT_EQ(a.source->breaks.load(), 0) << "another set's end must not stop this one";
      EXPECT_EQ(tracked(a), 1u);
      setA->StopAll();
      ASSERT_EQ(runA.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    EXPECT_FALSE(a.sniffer->GetPacketStats().has_value());
    EXPECT_FALSE(b.sniffer->GetPacketStats().has_value());
    // Ended sniffers' bytes stay counted in their set.
    EXPECT_EQ(a.sniffer->GetGlobalStats().first, tc.requestBytesA);
    EXPECT_EQ(b.sniffer->GetGlobalStats().first, tc.requestBytesB);
    EXPECT_EQ(Drain(*a.events), (std::vector<int>{2}));
    EXPECT_EQ(Drain(*b.events), (std::vector<int>{2, 2}));
  }
}

TEST(SnifferTest, SetupInstallsTheFilter) {
  struct Case {
    const char* name;
    std::vector<net::TCPAddr> binds;
    std::vector<std::string> errors;
    bool ok;
    std::vector<std::string> filters;
    std::string err;
    bool ipv6issue;
  };
  const auto v4 = net::TCPAddr{net::IP::V4(10, 0, 0, 5), 9200};
  std::array<uint8_t, 16> six{0x20, 0x01, 0x0d, 0xb8};
  six[15] = 5;
  const auto v6 = net::TCPAddr{net::IP::V6(six), 9200};
  const std::string f4 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";
  const std::string f4retry =
      "tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";
  const Case cases[] = {
      {"plain", {v4}, {}, true, {f4}, "", false},
      {"retry", {v4}, {"unknown ip proto 'tcp'"}, true, {f4, f4retry}, "", false},
      {"fails",
       {v4},
       {"syntax error", "unused"},
       false,
       {f4},
       "Error: setting filter [" + f4 + "] on dev1 failed: syntax error",
       false},
      {"ipv6", {v4, v6}, {"no IPv6 here"}, false, {}, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSource fake;
    FakeSource* raw = &fake;
    raw->filterErrors = tc.errors;
    auto src = std::make_unique<ForwardingSource>(raw);
    qz::testing::OutputCapture stderrCapture;
    SnifferResult r = TcpConnectionSniffer::Setup(std::move(src), {.device = {.Name = "dev1", .Binds = tc.binds}},
                                                  [] { return std::unique_ptr<TcpConnectionHandler>(); });
    std::string err = stderrCapture.Take();
    EXPECT_EQ(r.sniffer != nullptr, tc.ok);
    EXPECT_EQ(r.ErrorIPv6issue, tc.ipv6issue);
    if (!tc.filters.empty()) {
      EXPECT_EQ(raw->filters, tc.filters);
    }
    if (!tc.err.empty()) {
      EXPECT_EQ(r.err.text(), tc.err);
    }
    if (tc.ok) {
      EXPECT_NE(err.find("[dev1] Applying filter [7]: " + tc.filters.back()), std::string::npos) << err;
    } else {
      EXPECT_TRUE(raw->closed);
    }
  }
}

// The stream-length limit is each sniffer's own: of two sniffers in one process, both set before
// either runs, the one limited to three buffered packets forces a partial delivery at the fourth
// packet of a message, and the one without limit keeps buffering.
TEST(SnifferTest, StreamLengthLimitPerSniffer) {
  struct Case {
    int limit;
    Calls firstCalls;  // of the connection's handler, which starts with a reset (no SYN was seen)
  };
  const Case cases[] = {
      {3, {"RSP-", "RESET", "REQ+4", "REQ+12", "REQ-", "REQ+4"}},
      {0, {"RSP-", "RESET", "REQ+4", "REQ+16"}},
  };
  std::vector<std::unique_ptr<Harness>> sniffers;
  for (const Case& c : cases) {
    auto h = std::make_unique<Harness>("fake" + std::to_string(sniffers.size()),
                                       [](bool, TcpReader*) { return DecoderNeedMore; });
    h->sniffer->streamLengthLimit = c.limit;
    for (uint32_t i = 0; i < 4; ++i)
      h->source->packets.push_back(C2S(51000, 100 + 4 * i, 700, kFlagACK | kFlagPSH, "abcd"));
    sniffers.push_back(std::move(h));
  }
  for (size_t i = 0; i < sniffers.size(); ++i) {
    Harness& h = *sniffers[i];
    h.sniffer->Run(100);
    ASSERT_EQ(h.logs.size(), 1u);
    Calls calls = h.logs[0]->snapshot();
    const Calls& want = cases[i].firstCalls;
    ASSERT_GE(calls.size(), want.size()) << "limit " << cases[i].limit;
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(want.size())), want)
        << "limit " << cases[i].limit;
  }
}

TEST(SnifferTest, Ipv6KeysAndBindings) {
  std::array<uint8_t, 16> a{};
  for (int i = 0; i < 16; ++i) a[i] = uint8_t(i * 17 + 1);
  uint32_t w[4];
  std::memcpy(w, a.data(), 16);
  uint64_t h = ipv6hash48(w[0], w[1], w[2], w[3]);
  uint64_t want = uint64_t(a[0] ^ a[6] ^ a[10]) << 40 | uint64_t(a[1] ^ a[7] ^ a[11]) << 32 |
                  uint64_t(a[2] ^ a[8] ^ a[12]) << 24 | uint64_t(a[3] ^ a[9] ^ a[13]) << 16 |
                  uint64_t(a[4] ^ uint8_t(a[6] + a[7]) ^ a[14]) << 8 | uint64_t(a[5] ^ uint8_t(a[8] + a[9]) ^ a[15]);
  EXPECT_EQ(h, want);
  EXPECT_EQ(CapSyncModeName(CapSync), "sync");
  EXPECT_EQ(CapSyncModeName(CapAsync), "async");
  EXPECT_EQ(CapSyncModeName(CapAuto), "auto");
}

}  // namespace
}  // namespace qz::tcp
