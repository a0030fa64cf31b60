// Async and auto modes: connections processed on their own tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "runtime/panic.h"
#include "support/output_capture.h"
#include "support/wait.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qz::testing::WaitUntil;
using Calls = std::vector<std::string>;

const uint32_t kServer = V4(10, 0, 0, 5);
const uint32_t kClient = V4(10, 0, 0, 9);
const uint16_t PA = kFlagACK | kFlagPSH;

TcpPacket C2S(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload = {}) {
  return Pkt(kClient, port, kServer, 9200, seq, ack, flags, payload);
}
TcpPacket S2C(uint16_t port, uint32_t seq, uint32_t ack, uint16_t flags, std::string_view payload = {}) {
  return Pkt(kServer, 9200, kClient, port, seq, ack, flags, payload);
}

// A sniffer running on its own thread over an in-memory source that stays open until stopped.
struct Running {
  Running(CapSyncMode mode, RecordingHandler::Answer answer, std::vector<TcpPacket> packets, bool holdOpen = true) {
    source = fake.get();
    auto src = std::make_unique<ForwardingSource>(source);
    source->packets = std::move(packets);
    source->holdOpen = holdOpen;
    auto factory = [this, answer]() -> std::unique_ptr<TcpConnectionHandler> {
      std::lock_guard l(mu);
      logs.push_back(std::make_shared<RecordingHandler::Log>());
      return std::make_unique<RecordingHandler>(logs.back(), answer);
    };
    const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), 9200};
    sniffer = TcpConnectionSniffer::New(std::move(src), {.device = {.Name = "async0", .Binds = {server}}}, factory);
    sniffer->ConnectionEvent = events;
    sniffer->syncMode = mode;
    drain = std::thread([this] {
      while (auto e = events->recv()) {
        std::lock_guard l(mu);
        codes.push_back(*e);
      }
    });
  }
  void Start(uint32_t maxConn = 100) {
    done = std::async(std::launch::async, [this, maxConn] { sniffer->Run(maxConn); });
  }
  // Stops the capture loop and waits for Run to end.
  void Stop() {
    source->BreakLoop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  ~Running() {
    if (done.valid()) done.wait();
    events->close();
    drain.join();
  }
  std::shared_ptr<RecordingHandler::Log> Log(size_t i) {
    std::lock_guard l(mu);
    return i < logs.size() ? logs[i] : nullptr;
  }
  std::vector<int> Codes() {
    std::lock_guard l(mu);
    return codes;
  }
  std::unique_ptr<FakeSource> fake = std::make_unique<FakeSource>();  // outlives the sniffer's use of it
  FakeSource* source;
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::shared_ptr<ConnectionEventChan> events = std::make_shared<ConnectionEventChan>(64);
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingHandler::Log>> logs;
  std::vector<int> codes;
  std::thread drain;
  std::future<void> done;
};

bool Has(const std::shared_ptr<RecordingHandler::Log>& log, const std::string& call) {
  if (!log) return false;
  Calls c = log->snapshot();
  return std::find(c.begin(), c.end(), call) != c.end();
}

RecordingHandler::Answer NeedMoreForRequests() {
  return [](bool request, TcpReader*) { return request ? DecoderNeedMore : DecoderDone; };
}

TEST(AsyncTest, StalledMessageIsForcedOutAfterTheWaits) {
  Running r(CapAsync, NeedMoreForRequests(), {C2S(1, 100, 7, PA, "abc"), C2S(1, 103, 7, PA, "def")});
  r.sniffer->firstWait = 20ms;
  r.sniffer->longestUnforcedWait = 200ms;
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return Has(r.Log(0), "REQ-"); }));
  Calls calls = r.Log(0)->snapshot();
  auto it = std::find(calls.begin(), calls.end(), "REQ+3");
  ASSERT_NE(it, calls.end());
  // Offered when it arrived; then, as the message grew, offered whole without being forced (the
  // handler still wanted more); finally forced out and announced incomplete.
  Calls after(it + 1, calls.end());
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.back(), "REQ-");
  for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], "REQ+6");
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 1);
  r.Stop();
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
  EXPECT_EQ(r.Log(0)->snapshot().back(), "CLEAR");
}

TEST(AsyncTest, FinDeliversAKeptMessageAtOnce) {
  Running r(CapAsync, NeedMoreForRequests(),
            {C2S(1, 100, 7, PA, "abc"), C2S(1, 103, 7, PA, "def"), C2S(1, 106, 7, kFlagFIN | kFlagACK)});
  r.sniffer->firstWait = 60s;  // no partial delivery could come from waiting
  r.Start();
  // The connection's last call is its clear; the calls before it come from the same task.
  ASSERT_TRUE(WaitUntil([&] { return Has(r.Log(0), "CLEAR"); }));
  Calls calls = r.Log(0)->snapshot();
  auto it = std::find(calls.begin(), calls.end(), "REQ+3");
  ASSERT_NE(it, calls.end());
  EXPECT_EQ(Calls(it, calls.end()), (Calls{"REQ+3", "REQ+6", "REQ-", "RSP-", "CLEAR"}));
  EXPECT_TRUE(WaitUntil([&] { return r.sniffer->activeAsyncConns() == 0; }));
  r.Stop();
  // Events reach the recorder through its own task: wait for them before comparing.
  EXPECT_TRUE(WaitUntil([&] { return r.Codes().size() >= 2; }));
  EXPECT_EQ(r.Codes(), (std::vector<int>{2, 4}));
}

TEST(AsyncTest, GrowingMessageBehindAGapIsOfferedPartially) {
  // One packet, a missing segment, then 20 more: once 17 wait behind the readable run, the
  // readable part is delivered without waiting for the message to stall.
  std::vector<TcpPacket> packets = {C2S(1, 100, 7, PA, "a")};
  for (uint32_t i = 0; i < 20; ++i) packets.push_back(C2S(1, 102 + i, 7, PA, "b"));
  Running r(
      CapAsync, [](bool, TcpReader*) { return DecoderNeedMore; }, packets);
  r.sniffer->firstWait = 2ms;
  r.sniffer->longestUnforcedWait = 60s;  // never forced
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return Has(r.Log(0), "REQ-"); }));
  Calls calls = r.Log(0)->snapshot();
  auto it = std::find(calls.begin(), calls.end(), "REQ-");
  EXPECT_EQ(*(it - 1), "REQ+1");  // the byte before the gap
  r.Stop();
}

TEST(AsyncTest, HandlerPanicEndsOnlyItsConnection) {
  auto answer = [](bool, TcpReader* reader) -> DecoderResponse {
    if (reader != nullptr && reader->GetOrigin() == "10.0.0.9:1") throw runtime::Panic("bad handler");
    return DecoderDone;
  };
  Running r(CapAsync, answer, {C2S(1, 100, 7, PA, "abc"), C2S(2, 100, 7, PA, "abc")});
  qz::testing::OutputCapture stderrCapture;
  r.Start();
  auto settled = WaitUntil([&] { return r.sniffer->TableSize() == 1 && Has(r.Log(1), "REQ+3"); });
  EXPECT_TRUE(WaitUntil([&] { return r.sniffer->activeAsyncConns() == 1; }));
  r.Stop();
  std::string err = stderrCapture.Take();
  EXPECT_TRUE(settled);
  EXPECT_NE(err.find("Recovered from panic: async0 bad handler"), std::string::npos) << err;
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
}

TEST(AsyncTest, AutoModeSwitchesWhenDataIsKept) {
  // Connection 1's handler keeps data: it goes async; connection 2's consumes at once: it stays.
  auto answer = [](bool, TcpReader* reader) {
    return reader != nullptr && reader->GetOrigin() == "10.0.0.9:1" ? DecoderNeedMore : DecoderDone;
  };
  Running r(CapAuto, answer, {C2S(1, 100, 7, PA, "abc"), C2S(2, 100, 7, PA, "x"), C2S(2, 101, 7, PA, "y")});
  r.sniffer->firstWait = 60s;
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return r.source->delivered.load() == 3; }));
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 1);
  EXPECT_TRUE(Has(r.Log(1), "REQ+1"));
  r.Stop();
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
  EXPECT_TRUE(Has(r.Log(0), "REQ-"));  // the kept message was flushed when the connection closed
}

TEST(AsyncTest, ManyConnections) {
  std::vector<TcpPacket> packets;
  const int n = 300;
  for (int i = 0; i < n; ++i) packets.push_back(C2S(uint16_t(1000 + i), 10, 5, kFlagSYN));
  for (int i = 0; i < n; ++i) packets.push_back(C2S(uint16_t(1000 + i), 11, 5, PA, "GET /"));
  for (int i = 0; i < n; ++i) packets.push_back(S2C(uint16_t(1000 + i), 5, 16, PA, "200 OK"));
  for (int i = 0; i < n; i += 2) packets.push_back(C2S(uint16_t(1000 + i), 16, 11, kFlagFIN | kFlagACK));
  Running r(CapAsync, nullptr, packets, false);
  r.Start(n);
  ASSERT_EQ(r.done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
  auto count = [&](int code) {
    auto codes = r.Codes();
    return std::count(codes.begin(), codes.end(), code);
  };
  EXPECT_TRUE(WaitUntil([&] { return count(1) >= n && count(4) >= n / 2; }));
  std::vector<int> codes = r.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), n);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 4), n / 2);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(Has(r.Log(i), "REQ+5")) << i;
    EXPECT_TRUE(Has(r.Log(i), "RSP+6")) << i;
  }
}

// A handler whose first offer of data waits until the test opens the gate (and then, when
// `panics`, fails): its connection's queue fills up behind it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> first{true};
  RecordingHandler::Answer answer(bool panics) {
    return [this, panics](bool, TcpReader* reader) -> DecoderResponse {
      if (reader != nullptr && first.exchange(false)) {
        opened.wait();
        if (panics) throw runtime::Panic("stuck handler");
      }
      return DecoderDone;
    };
  }
};

// `n` one-byte requests of client port 1, one message.
std::vector<TcpPacket> Requests(int n) {
  std::vector<TcpPacket> packets;
  for (int i = 0; i < n; ++i) packets.push_back(C2S(1, 100 + i, 7, PA, "a"));
  return packets;
}

int Count(const std::shared_ptr<RecordingHandler::Log>& log, const std::string& call) {
  Calls c = log->snapshot();
  return static_cast<int>(std::count(c.begin(), c.end(), call));
}

// A connection whose handler is stuck holds 100 packets; the capture waits on the next one, and
// once the handler goes on every packet is processed, in order, and the end marker comes last,
// whether the connection is then closed by a FIN or by the end of the capture.
TEST(AsyncTest, FullQueueMakesTheCaptureWaitAndLosesNothing) {
  for (bool fin : {false, true}) {
    SCOPED_TRACE(fin ? "closed by FIN" : "closed by the end of the capture");
    Gate gate;
    std::vector<TcpPacket> packets = Requests(150);
    if (fin) packets.push_back(C2S(1, 250, 7, kFlagFIN | kFlagACK));
    Running r(CapAsync, gate.answer(false), packets, false);
    r.Start();
    ASSERT_TRUE(
        WaitUntil([&] { return Has(r.Log(0), "REQ+1") && r.source->delivered.load() >= int(kPacketQueueCapacity); }));
    // The first packet is in the handler and 99 wait behind it: the 101st is held back.
    EXPECT_EQ(r.source->delivered.load(), int(kPacketQueueCapacity));
    EXPECT_EQ(r.Log(0)->snapshot(), (Calls{"RSP-", "RESET", "REQ+1"}));
    gate.open.set_value();
    ASSERT_EQ(r.done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.source->delivered.load(), int(packets.size()));
    EXPECT_EQ(Count(r.Log(0), "REQ+1"), 150);
    EXPECT_EQ(r.Log(0)->snapshot().back(), "CLEAR");
    EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
    EXPECT_TRUE(WaitUntil([&] { return r.Codes().size() >= (fin ? 2u : 1u); }));
    EXPECT_EQ(r.Codes(), fin ? std::vector<int>({2, 4}) : std::vector<int>({2}));
  }
}

// A handler that fails while the capture waits on its full queue ends its connection only: the
// capture goes on, the queued packets and those sent before the connection left the table are
// dropped, and later packets of the same client are a new connection.
TEST(AsyncTest, PanicWhileTheCaptureWaits) {
  Gate gate;
  std::vector<TcpPacket> packets = Requests(150);
  packets.push_back(C2S(2, 500, 9, PA, "next"));
  Running r(CapAsync, gate.answer(true), packets);
  qz::testing::OutputCapture stderrCapture;
  r.Start();
  ASSERT_TRUE(
      WaitUntil([&] { return Has(r.Log(0), "REQ+1") && r.source->delivered.load() >= int(kPacketQueueCapacity); }));
  EXPECT_EQ(r.source->delivered.load(), int(kPacketQueueCapacity));
  gate.open.set_value();
  auto settled = WaitUntil([&] { return Has(r.Log(2), "REQ+4") && r.sniffer->activeAsyncConns() == 2; });
  r.Stop();
  std::string err = stderrCapture.Take();
  ASSERT_TRUE(settled);
  EXPECT_NE(err.find("Recovered from panic: async0 stuck handler"), std::string::npos) << err;
  EXPECT_EQ(r.Log(0)->snapshot(), (Calls{"RSP-", "RESET", "REQ+1", "RSP-", "CLEAR"}));
  // The capture was let go by the failure with packet 101, which is dropped; from packet 102 on
  // the client is picked up again.
  EXPECT_EQ(Count(r.Log(1), "REQ+1"), 49);
  EXPECT_EQ(r.Codes(), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
}

// The least recently used connection is evicted by a new one beyond the limit: it is closed on
// its worker (its kept message flushed, then cleared) and reported before the new one opens.
TEST(AsyncTest, EvictionClosesTheConnectionOnItsWorker) {
  Running r(CapAsync, NeedMoreForRequests(),
            {C2S(1, 10, 0, kFlagSYN), C2S(2, 20, 0, kFlagSYN), C2S(1, 11, 5, PA, "x"), C2S(2, 21, 5, PA, "kept"),
             C2S(1, 12, 5, PA, "y"), C2S(3, 30, 0, kFlagSYN)});
  r.sniffer->firstWait = 60s;
  r.Start(2);
  // Its SYN cleared it once; the close clears it again.
  ASSERT_TRUE(WaitUntil([&] { return r.Log(1) && Count(r.Log(1), "CLEAR") == 2 && r.Codes().size() >= 4; }));
  EXPECT_EQ(r.Codes(), (std::vector<int>{1, 1, 6, 1}));
  Calls evicted = r.Log(1)->snapshot();
  auto it = std::find(evicted.begin(), evicted.end(), "REQ+4");
  ASSERT_NE(it, evicted.end());
  EXPECT_EQ(Calls(it, evicted.end()), (Calls{"REQ+4", "REQ+4", "REQ-", "RSP-", "CLEAR"}));
  EXPECT_TRUE(WaitUntil([&] { return r.sniffer->activeAsyncConns() == 2; }));
  r.Stop();
  EXPECT_EQ(r.sniffer->activeAsyncConns(), 0);
  EXPECT_EQ(Count(r.Log(0), "CLEAR"), 2);  // its SYN, then the end of the capture
}

}  // namespace
}  // namespace qz::tcp
