#include "pipeline/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

#include "capture/tcp_packet.h"
#include "metrics/liveness.h"
#include "stats_test_util.h"
#include "support/output_capture.h"

namespace qz::pipeline {
namespace {

using namespace testing;
using telemetry::Specimen;
using Points = std::map<std::string, Specimen>;

Points Of(std::initializer_list<Specimen> specimens) {
  Points out;
  for (const auto& s : specimens) out[s.Name] = s;
  return out;
}

// ---- connection events ----

// The whole sample of SampleSnifferEvents for the counts of codes 1 to 9.
Points ConnectionPoints(const std::array<double, 9>& counts, double tracked) {
  const char* suffixes[] = {".open.syn.tput",   ".open.nosyn.tput",    ".open.hint.tput",
                            ".close.fin.tput",  ".close.rst.tput",     ".close.lru.tput",
                            ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput"};
  Points out;
  const std::string prefix = "agents.qz_es_query.connections";
  for (int i = 0; i < 9; ++i) out[prefix + suffixes[i]] = {prefix + suffixes[i], counts[i], 'd'};
  out[prefix + ".tracked.count"] = {prefix + ".tracked.count", tracked, 'g'};
  return out;
}

class SnifferEventsTest : public DrivenTicker {
 protected:
  void Send(const std::vector<int>& codes) {
    for (int c : codes) events_.send(static_cast<tcp::ConnectionState>(c));
    // Once the queue is empty every event has been taken, so a tick sent now is seen after them.
    ASSERT_TRUE(WaitUntil([&] { return events_.size() == 0; }));
  }
  tcp::ConnectionEventChan events_{64};
};

// Totals accumulate over the ticks and are never reset; unknown codes count nowhere.
TEST_F(SnifferEventsTest, CountsEveryCodeIntoTotals) {
  auto& ticks = Subscribe("SampleSnifferEvents");
  Start([&] { SampleSnifferEvents(events_, ticks, samples_, 77, false); });
  struct Step {
    std::vector<int> codes;
    std::array<double, 9> totals;
    double tracked;
  };
  const Step steps[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{1, 1, 1, 2, 4, 4}, {3, 1, 0, 2, 0, 0, 0, 0, 0}, 2},  // three SYN opens, one pick-up, two FINs
      {{9}, {3, 1, 0, 2, 0, 0, 0, 0, 1}, 2},                 // encrypted: no open, no close
      {{0, 10, 255}, {3, 1, 0, 2, 0, 0, 0, 0, 1}, 2},        // unknown codes
      {{}, {3, 1, 0, 2, 0, 0, 0, 0, 1}, 2},                  // a quiet second resends the totals
      {{3, 5, 6, 7, 8}, {3, 1, 1, 2, 1, 1, 1, 1, 1}, 0},     // the hint and decoder codes count too
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {4, 2, 2, 3, 2, 2, 2, 2, 2}, 0},
  };
  uint32_t second = 1700000000;
  for (const Step& step : steps) {
    Send(step.codes);
    TickAt(++second);
    Sample s = Next();
    EXPECT_EQ(s.Host, 77u);
    EXPECT_EQ(s.Timestamp, second);
    EXPECT_EQ(s.Points, ConnectionPoints(step.totals, step.tracked)) << "after second " << second;
  }
}

// Connections opened before the task started may close later: the tracked count stays at 0
// instead of wrapping around.
TEST_F(SnifferEventsTest, MoreClosesThanOpensTrackNone) {
  auto& ticks = Subscribe("SampleSnifferEvents");
  Start([&] { SampleSnifferEvents(events_, ticks, samples_, 1, false); });
  Send({1, 4, 4, 6});
  TickAt(1700000001);
  EXPECT_EQ(Next().Points, ConnectionPoints({1, 0, 0, 2, 0, 1, 0, 0, 0}, 0));
}

// In dry-run the ticks are taken and the events counted, but nothing reaches the sample queue;
// closing the event queue ends the task.
TEST_F(SnifferEventsTest, DryRunSendsNothingAndClosedEventsEnd) {
  auto& ticks = Subscribe("SampleSnifferEvents");
  Start([&] { SampleSnifferEvents(events_, ticks, samples_, 1, true); });
  for (uint32_t s = 1; s <= 3; ++s) {
    Send({1, 2});
    TickAt(1700000000 + s);
    ASSERT_TRUE(WaitUntil([&] { return ticks.size() == 0; }));
  }
  events_.close();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(samples_.size(), 0u);
}

// A full sample queue never stops the task from taking connection events, which the sniffers
// wait on: that second's sample is left out, and the next one carries the totals.
TEST_F(SnifferEventsTest, AFullSampleQueueNeverHoldsTheEvents) {
  auto& ticks = Subscribe("SampleSnifferEvents");
  while (samples_.trySend(Sample{})) {
  }
  Start([&] { SampleSnifferEvents(events_, ticks, samples_, 1, false); });
  TickAt(1700000001);
  ASSERT_TRUE(WaitUntil([&] { return ticks.size() == 0; }));
  Send(std::vector<int>(200, 1));  // more than the event queue holds
  while (samples_.tryRecv()) {
  }
  TickAt(1700000002);
  // The first tick was taken, but its sample may reach the drained queue only now.
  Sample s = Next();
  if (s.Timestamp == 1700000001u) s = Next();
  EXPECT_EQ(s.Timestamp, 1700000002u);
  EXPECT_EQ(s.Points, ConnectionPoints({200, 0, 0, 0, 0, 0, 0, 0, 0}, 200));
}

TEST_F(SnifferEventsTest, ClosedTicksEnd) {
  auto& ticks = Subscribe("SampleSnifferEvents");
  Start([&] { SampleSnifferEvents(events_, ticks, samples_, 1, false); });
  ticker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
}

// ---- capture statistics ----

// A packet source whose statistics the test sets: it delivers its packets, then holds its loop
// open until broken. The sniffer gets a forwarding handle; the test keeps this one.
class StatSource {
 public:
  void Set(capture::Stat stat) {
    std::lock_guard l(mu_);
    stat_ = std::move(stat);
    error_.reset();
  }
  void Fail(std::string text) {
    std::lock_guard l(mu_);
    error_ = std::move(text);
  }
  runtime::Result<capture::Stat> Stats() {
    std::lock_guard l(mu_);
    if (error_) return runtime::Error(*error_);
    return stat_;
  }
  void Break() {
    std::lock_guard l(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  void Loop(capture::LoopCallback& callback) {
    for (auto& p : packets) {
      record_ = p;
      callback(record_);
      ++delivered;
    }
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return broken_; });
  }

  std::vector<capture::TcpPacket> packets;
  std::atomic<size_t> delivered{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  capture::Stat stat_;
  std::optional<std::string> error_;
  bool broken_ = false;
  capture::TcpPacket record_;
};

class Forwarding : public capture::TcpPacketGenerator {
 public:
  explicit Forwarding(StatSource& s) : s_(s) {}
  void BreakLoop() override { s_.Break(); }
  void Close() override {}
  int Datalink() override { return 1; }
  runtime::Result<capture::Stat> GetStats() override { return s_.Stats(); }
  void LoopWithCallbackAllocless(int, capture::LoopCallback callback) override { s_.Loop(callback); }
  runtime::Result<uint32_t> Setfilter(const std::string&) override { return 0u; }

 private:
  StatSource& s_;
};

class NoDecoder : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(capture::Timestamp, tcp::TcpReader*) override { return tcp::DecoderDone; }
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::Timestamp, tcp::TcpReader*) override { return tcp::DecoderDone; }
};

capture::TcpPacket Packet(bool request, uint32_t seq, std::string_view payload, uint16_t flags) {
  const uint32_t client = 10 | 9u << 24, server = 10 | 5u << 24;  // 10.0.0.9, 10.0.0.5
  capture::TcpPacket p;
  p.SrcAddr0 = request ? client : server;
  p.DstAddr0 = request ? server : client;
  p.Source = request ? 51000 : 9200;
  p.Dest = request ? 9200 : 51000;
  p.Seq = seq;
  p.Flags = flags;
  p.HeaderLen = 40;
  p.IsIPv4 = true;
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return p;
}

// A running sniffer on a StatSource.
struct RunningSniffer {
  explicit RunningSniffer(std::string device, std::vector<capture::TcpPacket> packets = {}) {
    source.packets = std::move(packets);
    const net::TCPAddr server{net::IP::V4(10, 0, 0, 5), 9200};
    sniffer = tcp::TcpConnectionSniffer::New(std::make_unique<Forwarding>(source),
                                             {.device = {.Name = device, .Binds = {server}}},
                                             [] { return std::make_unique<NoDecoder>(); });
    run = runtime::Task("sniffer", [this] { sniffer->Run(16); });
    // Statistics are there once the sniffer runs and has seen its packets.
    EXPECT_TRUE(WaitUntil([&] { return sniffer->GetPacketStats().has_value(); }));
    EXPECT_TRUE(WaitUntil([&] { return source.delivered == source.packets.size(); }));
  }
  ~RunningSniffer() { Stop(); }
  void Stop() {
    source.Break();
    if (run.joinable()) run.join();
  }
  StatSource source;
  std::shared_ptr<tcp::TcpConnectionSniffer> sniffer;
  runtime::Task run;
};

Points DevicePoints(const std::string& prefix, const capture::Stat& st) {
  Points out = Of({{prefix + ".packets_received.tput", double(st.Received), 'd'},
                   {prefix + ".packets_captured.tput", double(st.Captured), 'd'},
                   {prefix + ".packets_dropped.tput", double(st.Dropped), 'd'},
                   {prefix + ".packets_ifdropped.tput", double(st.IfDropped), 'd'},
                   {prefix + ".connections_tracked.count", double(st.ConnTracked), 'g'}});
  for (const auto& [kind, n] : st.DecodeErr) {
    std::string name = prefix + ".packets_decerr_" + kind + ".tput";
    out[name] = {name, double(n), 'd'};
  }
  return out;
}

using PacketStatsTest = DrivenTicker;

// Every tick sends the device's current totals under its scrubbed name; a decode-error kind gets
// a metric only while the statistics carry it; the end of the sniffer ends the task.
TEST_F(PacketStatsTest, SendsTheDeviceTotalsEachTick) {
  RunningSniffer dev("Eth0.100");
  const std::string prefix = "agents.all.libpcap.eth0_100";
  auto& ticks = Subscribe("SamplePacketStats-eth0_100");
  Start([&] { SamplePacketStats("Eth0.100", *dev.sniffer, ticks, samples_, 5, false, false, 1); });

  capture::Stat first;
  first.Received = 10, first.Captured = 9, first.Dropped = 1, first.IfDropped = 2;
  capture::Stat second = first;
  second.Received = 4000000000u, second.Captured = 25, second.Dropped = 3;
  second.DecodeErr = {{"ErrTruncated", 2}, {"ErrNotTCP", 7}};
  capture::Stat third = second;
  third.DecodeErr = {{"ErrNotTCP", 8}};

  uint32_t t = 1700000100;
  for (const capture::Stat& st : {first, second, third}) {
    dev.source.Set(st);
    TickAt(++t);
    Sample s = Next();
    EXPECT_EQ(s.Host, 5u);
    EXPECT_EQ(s.Timestamp, t);
    // ConnTracked is the sniffer's table size: no connection was seen.
    EXPECT_EQ(s.Points, DevicePoints(prefix, st));
  }

  dev.Stop();
  TickAt(++t);
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(samples_.size(), 0u);
}

// A failed read is logged and skips its tick; the task goes on.
TEST_F(PacketStatsTest, FailedReadIsLoggedAndSkipped) {
  RunningSniffer dev("fail0");
  auto& ticks = Subscribe("SamplePacketStats-fail0");
  Start([&] { SamplePacketStats("fail0", *dev.sniffer, ticks, samples_, 5, false, false, 1); });
  qz::testing::OutputCapture stderrCapture;
  dev.source.Fail("stats failed");
  // The ticker hands a tick on from a task of its own and drops one not yet taken when the next
  // comes: each tick is sent once the warning shows the one before it was dealt with.
  size_t failed = 0;
  for (uint32_t t : {1700000200u, 1700000201u}) {
    TickAt(t);
    ASSERT_TRUE(stderrCapture.WaitFor("PacketStats: stats failed", ++failed));
  }
  dev.source.Set({});
  TickAt(1700000202);
  EXPECT_GT(Next().Timestamp, 1700000200u);  // nothing for the failed tick
  EXPECT_THAT(stderrCapture.Take(),
              ::testing::HasSubstr("[WARN] pid[" + std::to_string(getpid()) + "] PacketStats: stats failed\n"));
}

// The host byte totals: every sniffer's bytes times the scaling factor, only from the task that
// sends them and only while the database is alive.
TEST_F(PacketStatsTest, HostBytesFromTheFirstDeviceWhileAlive) {
  const uint16_t A = capture::kFlagACK, PA = capture::kFlagACK | capture::kFlagPSH;
  RunningSniffer dev("bytes0", {Packet(true, 100, "", capture::kFlagSYN), Packet(true, 101, "GET /_search", PA),
                                Packet(false, 900, "HTTP/1.1 200 OK\r\n\r\n", PA), Packet(true, 113, "", A)});
  auto [requestBytes, responseBytes] = dev.sniffer->GetGlobalStats();
  ASSERT_GT(requestBytes, 0u);
  ASSERT_GT(responseBytes, 0u);

  metrics::LivenessClock alive, dead;
  alive.SetCheckPoint();
  struct Case {
    const char* device;
    bool sendGlobalStats;
    metrics::LivenessClock* liveness;
    uint64_t scaling;
    bool hostBytes;
  };
  const Case cases[] = {
      {"first", true, &alive, 8, true},  // subsampling 2^3, scaled up
      {"first", true, &alive, 1, true},
      {"first", true, &dead, 1, false},     // no family-metrics sample ever
      {"second", false, &alive, 1, false},  // later devices never send them
  };
  uint32_t t = 1700000300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " scaling " + std::to_string(c.scaling));
    auto sub = ticker_->Subscribe(std::string("SamplePacketStats-") + c.device);
    auto& ticks = sub->C();
    int before = Done();
    Start([&] {
      SamplePacketStats("bytes0", *dev.sniffer, ticks, samples_, 5, c.sendGlobalStats, false, c.scaling, *c.liveness);
    });
    TickAt(++t);
    Sample s = Next();
    EXPECT_EQ(s.Points.count("agents.all.libpcap.bytes0.connections_tracked.count"), 1u);
    EXPECT_EQ(s.Points.at("agents.all.libpcap.bytes0.connections_tracked.count").Value, 1);
    if (c.hostBytes) {
      EXPECT_EQ(s.Points.at("host.status.bytes_received"),
                (Specimen{"host.status.bytes_received", double(requestBytes * c.scaling), 'd'}));
      EXPECT_EQ(s.Points.at("host.status.bytes_sent"),
                (Specimen{"host.status.bytes_sent", double(responseBytes * c.scaling), 'd'}));
    } else {
      EXPECT_EQ(s.Points.count("host.status.bytes_received"), 0u);
      EXPECT_EQ(s.Points.count("host.status.bytes_sent"), 0u);
    }
    sub->Unsubscribe();  // closes the queue: the task ends
    ASSERT_TRUE(WaitUntil([&] { return Done() == before + 1; }));
  }
}

// A sniffer that has not started yet answers "EOF" too: that skips the tick but does not end the
// task (only the end of a sniffer that ran does).
TEST_F(PacketStatsTest, SnifferNotRunningYetSkipsTicks) {
  StatSource source;
  auto sniffer = tcp::TcpConnectionSniffer::New(std::make_unique<Forwarding>(source), {.device = {.Name = "late0"}},
                                                [] { return std::make_unique<NoDecoder>(); });
  auto& ticks = Subscribe("SamplePacketStats-late0");
  Start([&] { SamplePacketStats("late0", *sniffer, ticks, samples_, 5, false, false, 1); });
  // Once a tick has been taken, the one before it has been dealt with.
  for (uint32_t t : {1700000250u, 1700000251u, 1700000252u}) {
    TickAt(t);
    ASSERT_TRUE(WaitUntil([&] { return ticks.size() == 0; }));
  }
  EXPECT_EQ(samples_.size(), 0u);
  EXPECT_EQ(Done(), 0);
  // The last tick taken may still be in hand: the task ends, with its tick queue, before the
  // sniffer it reads goes.
  ticker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
}

// A dry run reads the statistics but sends nothing.
TEST_F(PacketStatsTest, DryRunSendsNothing) {
  RunningSniffer dev("dry0");
  auto& ticks = Subscribe("SamplePacketStats-dry0");
  Start([&] { SamplePacketStats("dry0", *dev.sniffer, ticks, samples_, 5, true, true, 1); });
  TickAt(1700000400);
  ASSERT_TRUE(WaitUntil([&] { return ticks.size() == 0; }));
  ticker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(samples_.size(), 0u);
}

// ---- liveness clock ----

TEST(LivenessClock, AliveForLessThanFifteenSecondsAfterACheckpoint) {
  using namespace std::chrono;
  metrics::LivenessClock clock;
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(clock.IsAlive(t0));  // never set
  clock.SetCheckPoint(t0);
  const std::pair<nanoseconds, bool> cases[] = {
      {0s, true}, {1s, true}, {15s - 1ns, true}, {15s, false}, {16s, false}, {1h, false},
  };
  for (auto [after, alive] : cases) EXPECT_EQ(clock.IsAlive(t0 + after), alive) << after.count();
  clock.SetCheckPoint(t0 + 1h);
  EXPECT_TRUE(clock.IsAlive(t0 + 1h + 14s));
}

// ---- login events ----

class LoginEventsTest : public DrivenTicker {
 protected:
  void SetUp() override { place_.Set(events_); }
  void Send(const std::vector<int>& events) {
    for (int e : events) events_->send(static_cast<LoginEvent>(e));
    ASSERT_TRUE(WaitUntil([&] { return events_->size() == 0; }));
  }
  static Points LoginPoints(double blocked, double failure, double other) {
    return Of({{"host.auth.blocked.tput", blocked, 'g'},
               {"host.auth.failure.tput", failure, 'g'},
               {"host.auth.other.tput", other, 'g'}});
  }
  std::shared_ptr<LoginEventChan> events_ = std::make_shared<LoginEventChan>(kLoginEventsCapacity);
  LoginEventPlace place_;
  runtime::Chan<bool> eventsDone_{0};
};

// Counts are per second: each tick sends and resets them. Closing the queue clears the
// place that held it, closes the done queue and ends the task.
TEST_F(LoginEventsTest, CountsPerSecondUntilTheQueueCloses) {
  auto& ticks = Subscribe("SampleLoginFailureEvents");
  Start([&] { SampleLoginFailureEvents(place_, ticks, samples_, 9, false, &eventsDone_); });
  struct Step {
    std::vector<int> events;
    Points expected;
  };
  const Step steps[] = {
      {{0, 0, 1, 7}, LoginPoints(2, 1, 1)},
      {{}, LoginPoints(0, 0, 0)},
      {{255, 2, 1}, LoginPoints(0, 1, 2)},
  };
  uint32_t t = 1700000500;
  for (const Step& step : steps) {
    Send(step.events);
    TickAt(++t);
    Sample s = Next();
    EXPECT_EQ(s.Host, 9u);
    EXPECT_EQ(s.Timestamp, t);
    EXPECT_EQ(s.Points, step.expected);
  }
  events_->close();
  ASSERT_TRUE(WaitUntil([&] { return eventsDone_.closed(); }));
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(place_.Get(), nullptr);
}

// Closed ticks end the task but leave the done queue open (the driver waits for it only after
// closing the events); without a queue the ticks still give zeros; dry-run sends nothing.
TEST_F(LoginEventsTest, TicksWithoutEventsAndClosedTicks) {
  place_.Set(nullptr);
  auto& ticks = Subscribe("SampleLoginFailureEvents");
  Start([&] { SampleLoginFailureEvents(place_, ticks, samples_, 9, false, &eventsDone_); });
  TickAt(1700000600);
  EXPECT_EQ(Next().Points, LoginPoints(0, 0, 0));
  ticker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_FALSE(eventsDone_.closed());
}

TEST_F(LoginEventsTest, DryRunSendsNothing) {
  auto& ticks = Subscribe("SampleLoginFailureEvents");
  Start([&] { SampleLoginFailureEvents(place_, ticks, samples_, 9, true, nullptr); });
  Send({0, 1});
  TickAt(1700000700);
  ASSERT_TRUE(WaitUntil([&] { return ticks.size() == 0; }));
  events_->close();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(samples_.size(), 0u);
}

// ---- SYN responses ----

TEST_F(DrivenTicker, SynResponsesPerSecond) {
  tcp::SynResponseChan synResponses(64);
  auto& ticks = Subscribe("SampleSynResponseEvents");
  Start([&] { SampleSynResponseEvents(synResponses, ticks, samples_, 3, false); });
  auto points = [](double n, double us) {
    return Of({{"host.connections.tput", n, 'g'}, {"host.connections.time_us", us, 'g'}});
  };
  using namespace std::chrono;
  struct Step {
    std::vector<nanoseconds> durations;
    Points expected;
  };
  const Step steps[] = {
      {{3ms, 0ns, -5ns}, points(3, 3002)},  // 0 and below count one microsecond each
      {{}, points(0, 0)},
      {{1500ns}, points(1, 1.5)},
  };
  uint32_t t = 1700000800;
  for (const Step& step : steps) {
    for (auto d : step.durations) synResponses.send(d);
    ASSERT_TRUE(WaitUntil([&] { return synResponses.size() == 0; }));
    TickAt(++t);
    Sample s = Next();
    EXPECT_EQ(s.Timestamp, t);
    EXPECT_EQ(s.Points, step.expected);
  }
  synResponses.close();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
}

}  // namespace
}  // namespace qz::pipeline
