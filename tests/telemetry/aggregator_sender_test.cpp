// The senders against real sockets: a Unix stream listener and UDP sockets opened here.
#include "telemetry/aggregator_senders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "aggregator_test_util.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "telemetry/aggregator_encoding.h"

namespace qz::telemetry::aggregator {
namespace {

using namespace std::chrono_literals;
using qz::testing::TempDir;
using qz::testing::WaitUntil;
using testing::Collect;
using testing::Got;
using testing::LogCapture;
using testing::UdpReceiver;
using testing::UnixListener;

const log::Logger kLogger;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A sample of `n` points named "m.<prefix>.<i>" (names padded to `nameLen` bytes).
Sample Points(uint64_t host, uint32_t ts, int n, size_t nameLen = 24, std::string prefix = "p") {
  Sample s{host, ts, {}};
  for (int i = 0; i < n; ++i) {
    std::string name = "m." + prefix + "." + std::to_string(i);
    name.resize(std::max(name.size(), nameLen), 'x');
    s.Add(name, i * 1.5, i % 2 ? 'd' : 'g');
  }
  return s;
}

// What a sample should arrive as: its points plus the metrics-sent point, in the sample's order.
std::vector<Got> Expected(Sample s, std::string_view agent = "qz-es-query") {
  AddMetricsSentPoint(s, agent);
  std::vector<Got> out;
  for (auto& [k, p] : s.Points) out.push_back({s.Host, s.Timestamp, p.Name, p.Value, p.Type});
  return out;
}

// The current Unix second by the clock the senders use (time() may lag it by a scheduler tick).
uint32_t Now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs a sender in a task with a queue of the agent's size, and waits for its finished signal.
struct Running {
  SampleChan samples{kSampleQueueCapacity};
  FinishedChan finished{0};
  runtime::Task task;
  template <class F>
  explicit Running(F body) : task("sender", [this, body] { body(samples, finished); }) {}
  // Closes the queue and waits for the 1 of the sender.
  int Finish() {
    samples.close();
    auto v = finished.recv();
    task.join();
    return v.value_or(0);
  }
  ~Running() {
    if (task.joinable()) Finish();  // a test that stopped early
  }
};

TEST(StreamSender, SplitsALargeSampleIntoFramesAndCounts) {
  TempDir dir;
  UnixListener aggr(dir / "ipc.gob");
  LogCapture logs;
  Sample big = Points(5, 1000, 600);  // about 20 KB: three frames
  Running r([&](SampleChan& s, FinishedChan& f) { SendGobsToAggregator(s, &f, aggr.path(), "qz-es-query", &kLogger); });
  r.samples.send(big);
  r.samples.send(Sample{5, 1001, {}});  // no points: nothing at all
  EXPECT_EQ(r.Finish(), 1);
  int conn = aggr.Accept();
  ASSERT_GE(conn, 0);

  auto bytes = testing::ReadStream(conn);
  ::close(conn);
  Collect got;
  bool lost = false;
  EXPECT_EQ(DecodeFrames(bytes, 0, got, lost), bytes.size());
  EXPECT_TRUE(got.bad.empty());
  EXPECT_EQ(got.got, Expected(big));
  size_t frames = 0;
  for (size_t pos = 0; pos < bytes.size(); ++frames) {
    size_t len = bytes[pos] << 8 | bytes[pos + 1];
    EXPECT_LE(len, kStreamBufferSize);
    pos += len;
  }
  EXPECT_EQ(frames, 3u);
  EXPECT_TRUE(
      logs.Has(fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics=601  cntBytes={}  "
                           "cntWrites=3  cntWriteErrors=0 (last error: <nil>)",
                           aggr.path(), bytes.size())))
      << logs.Text();
}

TEST(PacketSender, EveryDatagramIsACompleteFrameOfAtMost508Bytes) {
  UdpReceiver aggr;
  LogCapture logs;
  Sample big = Points(0, Now() - 5, 40);  // a past second: sent at once, no pacing
  SampleChan samples(4);
  samples.send(big);
  samples.close();
  FinishedChan finished(1);
  SendGobsToAggregator(samples, &finished, aggr.Address(), "qz-es-query", &kLogger);
  EXPECT_EQ(finished.tryRecv(), 1);
  auto datagrams = aggr.Drain();
  std::vector<Got> all;
  size_t bytes = 0;
  for (auto& d : datagrams) {
    EXPECT_LE(d.size(), kPacketBufferSize);
    EXPECT_EQ(size_t(d[0] << 8 | d[1]), d.size()) << "one frame per datagram";
    Collect got;
    DecodeDatagram(d, 0, got);
    EXPECT_TRUE(got.bad.empty());
    all.insert(all.end(), got.got.begin(), got.got.end());
    bytes += d.size();
  }
  EXPECT_EQ(all, Expected(big)) << "filled in observation order";
  EXPECT_EQ(datagrams.size(), 3u) << "records of 47 + 13 * 34, 14 * 34 and 13 * 34 bytes";
  EXPECT_TRUE(
      logs.Has(fmt::format("sendGobsToAggregatorPacket({}) (exiting): cntMetrics=41  cntBytes={}  "
                           "cntWrites=3  cntWriteErrors=0 (last error: <nil>)",
                           aggr.Address(), bytes)))
      << logs.Text();
}

// Samples of the current, a past and a future second all leave, one frame each, by the time the
// sender returns: whatever is still pending when the queue closes is sent then. (The order within
// the second is the pacer's, tested on its own above the sockets.)
TEST(PacketSender, EverySampleLeavesByTheEndWhateverItsSecond) {
  UdpReceiver aggr;
  uint32_t now = Now();
  SampleChan samples(8);
  std::vector<Got> want;
  for (uint32_t ts : {now, now + 1, now - 1, now, now + 3600}) {
    Sample s = Points(1, ts, 1, 8, std::to_string(want.size()));
    auto w = Expected(s, "");
    want.insert(want.end(), w.begin(), w.end());
    samples.send(std::move(s));
  }
  samples.close();
  SendGobsToAggregator(samples, nullptr, aggr.Address(), "", nullptr);
  std::vector<Got> got;
  size_t datagrams = 0;
  for (auto& d : aggr.Drain()) {
    Collect c;
    DecodeDatagram(d, 0, c);
    EXPECT_TRUE(c.bad.empty());
    got.insert(got.end(), c.got.begin(), c.got.end());
    ++datagrams;
  }
  EXPECT_EQ(datagrams, 5u);
  auto byName = [](const Got& a, const Got& b) { return a.name < b.name; };
  std::sort(got.begin(), got.end(), byName);
  std::sort(want.begin(), want.end(), byName);
  EXPECT_EQ(got, want);
}

TEST(PlainSender, PacksLinesIntoDatagramsOfAbout508Bytes) {
  UdpReceiver aggr;
  LogCapture logs;
  Sample big = Points(42, 1000, 60, 30);
  big.Add("bad name", 1, 'g');  // a blank would split the line: left out and counted
  SampleChan samples(4);
  samples.send(big);
  samples.close();
  SendToAggregator(samples, nullptr, aggr.Address(), "qz-es-query", &kLogger);
  auto datagrams = aggr.Drain();
  ASSERT_GE(datagrams.size(), 2u);
  Collect got;
  size_t bytes = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    bytes += d.size();
    bool last = i + 1 == datagrams.size();
    EXPECT_EQ(d.back() == '\n', last) << "only the last datagram ends with a newline";
    if (!last) {
      EXPECT_GE(d.size(), kPacketBufferSize);
    }
    // At most one line beyond 508 bytes.
    auto text = std::string(d.begin(), d.end());
    EXPECT_LT(text.rfind('\n', text.size() - 2), kPacketBufferSize);
    DecodeDatagram(d, 1000, got);
  }
  Sample good = big;
  good.Points.erase("bad name");
  auto want = Expected(good);
  want.back().value = 61;  // the metrics-sent point counts the left-out point too
  EXPECT_EQ(got.got, want);
  EXPECT_TRUE(logs.Has(fmt::format(
      "SendToAggregator({}) (exiting): cntMetrics=61  cntBytes={}  cntWrites={}  cntWriteErrors=1 (last error: "
      "metric name empty or with a blank or control byte: point dropped)",
      aggr.Address(), bytes, datagrams.size())))
      << logs.Text();
}

TEST(PlainSender, RefusesAUnixSocket) {
  SampleChan samples(1);
  samples.close();
  try {
    SendToAggregator(samples, nullptr, "/tmp/qz-no-such.sock", "a", nullptr);
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "plain over unix socket not yet supported");
  }
}

TEST(BinarySenders, NameOver255BytesIsDroppedAndCountedNotCorrupted) {
  TempDir dir;
  UnixListener aggr(dir / "ipc.gob");
  LogCapture logs;
  Sample s = Points(0, 1000, 3);
  s.Add(std::string(300, 'L'), 1, 'g');
  s.Add("caf\xc3\xa9 with space", std::numeric_limits<double>::quiet_NaN(), 'g');
  SampleChan samples(2);
  samples.send(s);
  samples.close();
  SendGobsToAggregator(samples, nullptr, aggr.path(), "qz-es-query", &kLogger);
  int conn = aggr.Accept();
  auto bytes = testing::ReadStream(conn);
  ::close(conn);
  Collect got;
  bool lost = false;
  DecodeFrames(bytes, 0, got, lost);
  EXPECT_TRUE(got.bad.empty());
  ASSERT_EQ(got.got.size(), 5u) << "3 points, the odd-byte name and the metrics-sent point";
  std::map<std::string, double> byName;
  for (auto& g : got.got) byName[g.name] = g.value;
  EXPECT_EQ(byName.count(std::string(300, 'L')), 0u);
  EXPECT_TRUE(std::isnan(byName.at("caf\xc3\xa9 with space")));
  EXPECT_EQ(byName.at("agents.qz_es_query.metrics_sent.count"), 5);
  EXPECT_TRUE(
      logs.Has("cntMetrics=5  cntBytes=" + std::to_string(bytes.size()) +
               "  cntWrites=1  cntWriteErrors=1 (last error: metric name longer than 255 bytes: point dropped)"))
      << logs.Text();
}

// The aggregator takes one frame and hangs up: the next frame is lost and counted, the one after
// goes over a new connection.
TEST(StreamSender, ReconnectsOnTheNextFrameAfterTheAggregatorHangsUp) {
  TempDir dir;
  UnixListener aggr(dir / "ipc.gob");
  LogCapture logs;
  Running r([&](SampleChan& s, FinishedChan& f) { SendGobsToAggregator(s, &f, aggr.path(), "", &kLogger); });
  Sample one = Points(1, 1, 2, 10), two = Points(1, 2, 2, 10), three = Points(1, 3, 2, 10);
  const size_t frameSize = 16 + 2 * 20;
  r.samples.send(one);
  int first = aggr.Accept();
  ASSERT_GE(first, 0);
  EXPECT_EQ(testing::ReadStream(first, frameSize).size(), frameSize);
  ::close(first);
  r.samples.send(two);
  ASSERT_TRUE(WaitUntil([&] { return r.samples.size() == 0; }));
  r.samples.send(three);
  int second = aggr.Accept();
  ASSERT_GE(second, 0);
  auto bytes = testing::ReadStream(second, frameSize);
  Collect got;
  bool lost = false;
  DecodeFrames(bytes, 0, got, lost);
  EXPECT_EQ(got.got, Expected(three, "")) << "the third sample arrives whole on the new connection";
  EXPECT_EQ(r.Finish(), 1);
  ::close(second);
  EXPECT_TRUE(
      logs.Has(fmt::format("sendGobsToAggregatorStream({}) (exiting): cntMetrics=6  cntBytes={}  cntWrites=3  "
                           "cntWriteErrors=1 (last error: write unix {}: broken pipe)",
                           aggr.path(), 3 * frameSize, aggr.path())))
      << logs.Text();
}

// A Unix client whose first write of bytes hands the socket only its first `cut` of them, as a send
// cut short by a signal would; it notes the size of every write of bytes.
class CutClient final : public Client {
 public:
  CutClient(std::string path, size_t cut) : inner_(UnixClient(std::move(path))), cut_(cut) {}
  std::string Addr() const override { return inner_->Addr(); }
  runtime::Error Close() override { return inner_->Close(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override { inner_->Reset(); }
  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return inner_->Write(bytes);
    writes.push_back(bytes.size());
    return inner_->Write(writes.size() == 1 ? bytes.first(std::min(cut_, bytes.size())) : bytes);
  }
  std::vector<size_t> writes;

 private:
  std::unique_ptr<Client> inner_;
  size_t cut_;
};

// Samples waiting in the queue leave in one write; a write that fails or stops inside a frame
// loses that frame alone, and the frames after it go over a new connection.
TEST(StreamSender, WaitingSamplesShareAWriteAndAFailureCostsOneFrame) {
  const size_t frameSize = 16 + 2 * 20;
  const Sample one = Points(1, 1, 2, 10), two = Points(1, 2, 2, 10), three = Points(1, 3, 2, 10);
  auto concat = [](std::vector<Got> a, const std::vector<Got>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    bool hangUp;  // the aggregator closes the connection before the write
    size_t cut;
    std::vector<size_t> writes;
    std::vector<Got> first, second;  // what arrives over each connection
    std::string lastError;           // with {} for the socket path
    int errors;
  } cases[] = {
      {"all arrive",
       false,
       SIZE_MAX,
       {3 * frameSize},
       concat(concat(Expected(one, ""), Expected(two, "")), Expected(three, "")),
       {},
       "<nil>",
       0},
      {"the aggregator hung up",
       true,
       SIZE_MAX,
       {3 * frameSize, 2 * frameSize},
       {},
       concat(Expected(two, ""), Expected(three, "")),
       "write unix {}: broken pipe",
       1},
      {"the write stops inside the second frame",
       false,
       frameSize + 5,
       {3 * frameSize, frameSize},
       Expected(one, ""),
       Expected(three, ""),
       "error sending gob (2 obs 56 bytes) to aggregator: sent 5 bytes",
       1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UnixListener aggr(dir / "ipc.gob");
    LogCapture logs;
    CutClient client(aggr.path(), c.cut);
    ASSERT_FALSE(client.Write({}).err) << c.what;  // connects
    int first = aggr.Accept();
    ASSERT_GE(first, 0) << c.what;
    if (c.hangUp) ::close(first);
    SampleChan samples(kSampleQueueCapacity);
    for (const Sample* s : {&one, &two, &three}) samples.send(*s);
    samples.close();
    sendGobsToAggregatorStream(client, samples, "", &kLogger);
    const std::string path = aggr.path();
    client.Close();
    EXPECT_EQ(client.writes, c.writes) << c.what;

    auto decode = [](int fd) {
      Collect got;
      bool lost = false;
      DecodeFrames(testing::ReadStream(fd), 0, got, lost);
      ::close(fd);
      return got.got;
    };
    if (!c.hangUp) {
      EXPECT_EQ(decode(first), c.first) << c.what;
    }
    int second = aggr.Accept(c.second.empty() ? 200ms : 20s);
    EXPECT_EQ(second >= 0, !c.second.empty()) << c.what;
    if (second >= 0) {
      EXPECT_EQ(decode(second), c.second) << c.what;
    }
    EXPECT_TRUE(
        logs.Has(fmt::format(fmt::runtime("sendGobsToAggregatorStream({}) (exiting): cntMetrics=6  cntBytes={}  "
                                          "cntWrites=3  cntWriteErrors={} (last error: " +
                                          c.lastError + ")"),
                             path, 3 * frameSize, c.errors, path)))
        << c.what << "\n"
        << logs.Text();
  }
}

// An aggregator that stops reading: the sender keeps taking samples, so the samplers never wait
// on it; what cannot be written in time is dropped, warned about and accounted for, the check-in
// says so, and once the aggregator reads again the stream carries whole frames and the sender
// says it is back.
TEST(StreamSender, AStalledAggregatorCostsSamplesNotTheSamplers) {
  TempDir dir;
  UnixListener aggr(dir / "ipc.gob");
  LogCapture logs;
  SenderOptions opts;
  opts.recoverAfter = 0ms;
  health::checkin::Table checkins;
  opts.state = checkins.StartWithTimeout("test.StalledAggregator", 0ns);
  auto client = UnixClient(aggr.path(), 20ms);
  SampleChan samples(kSampleQueueCapacity);
  runtime::Task sender("sender", [&] { sendGobsToAggregatorStream(*client, samples, "qz-es-query", &kLogger, opts); });
  samples.send(Points(9, 0, 1));  // the first frame makes the connection
  int conn = aggr.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitUntil([&] { return opts.state->Get() == "OK"; })) << opts.state->Get();

  // Far more than the socket and the queue hold together; every send goes through.
  constexpr int kProducers = 2, kEach = 2000;
  std::vector<runtime::Task> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back("sampler", [&, p] {
      for (int i = 0; i < kEach; ++i) samples.send(Points(p, i, 30, 40, std::to_string(p)));
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(logs.WaitHas("cannot send telemetry to the aggregator at " + aggr.path() + ": write unix " + aggr.path() +
                           ": i/o timeout; dropping it until the aggregator takes it"))
      << logs.Text();
  EXPECT_EQ(opts.state->Get(), "Error");

  std::vector<uint8_t> bytes;
  runtime::Task reader("reader", [&] { bytes = testing::ReadStream(conn); });
  // Reading again: the next samples go through and the sender says so, once for every time it
  // said it could not. The backlog of the queue goes out first: until it has, a reader held off
  // the processor for the 20 ms of the write time-out can start a new stall, whose losses only a
  // later recovery would report, so the test waits for the queue to be empty too.
  const std::string failing = "; dropping it until the aggregator takes it";
  const std::string back = "the aggregator at " + aggr.path() + " takes telemetry again; ";
  size_t nudges = 0;
  ASSERT_TRUE(WaitUntil([&] {
    samples.send(Points(8, 0, 1));
    ++nudges;
    std::this_thread::sleep_for(20ms);
    std::string text = logs.Text();
    return Count(text, back) >= 1 && Count(text, back) == Count(text, failing) && samples.size() == 0;
  })) << logs.Text();
  EXPECT_EQ(opts.state->Get(), "OK");
  samples.close();
  sender.join();
  client->Close();
  reader.join();
  ::close(conn);

  Collect got;
  bool lost = false;
  DecodeFrames(bytes, 0, got, lost);
  EXPECT_TRUE(got.bad.empty()) << "only whole frames on the stream";
  // Every observation arrived or was counted as dropped.
  size_t dropped = 0;
  std::string text = logs.Text();
  for (size_t at = text.find(back); at != std::string::npos; at = text.find(back, at + 1))
    dropped += std::stoul(text.substr(text.find('(', at + back.size()) + 1));
  const size_t sent = size_t(kProducers) * kEach * 31 + (1 + nudges) * 2;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(got.got.size(), sent);
  EXPECT_EQ(got.got.size() + dropped, sent) << "arrived " << got.got.size() << ", dropped " << dropped;
}

// Nothing listens on the UDP port: the kernel's refusals are counted and warned about, naming
// the address, and the sender goes on to its end.
TEST(PacketSender, NobodyListeningOnUdpIsWarnedAboutWithTheAddress) {
  int port;
  {
    UdpReceiver gone;
    port = std::stoi(gone.Address().substr(10));
  }
  LogCapture logs;
  SampleChan samples(4);
  for (int i = 0; i < 3; ++i) samples.send(Points(0, Now() - 10, 3));
  samples.close();
  FinishedChan finished(1);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  SendGobsToAggregator(samples, &finished, addr, "qz-es-query", &kLogger);
  EXPECT_EQ(finished.tryRecv(), 1);
  EXPECT_TRUE(logs.Has("[WARN] pid[" + std::to_string(::getpid()) + "] cannot send telemetry to the aggregator at " +
                       addr + ": write udp " + addr +
                       ": connection refused; dropping it until the aggregator takes it"))
      << logs.Text();
  EXPECT_TRUE(logs.Has("sendGobsToAggregatorPacket(" + addr + ") (exiting): cntMetrics=12")) << logs.Text();
  EXPECT_FALSE(logs.Has("cntWriteErrors=0")) << logs.Text();
}

TEST(Senders, StatisticsLineEveryPeriodThenTheCountersStartAgain) {
  UdpReceiver aggr;
  LogCapture logs;
  SenderOptions opts;
  opts.statsPeriod = 200ms;
  auto client = NewClient("auto", aggr.Address());
  ASSERT_TRUE(client.has_value());
  SampleChan samples(4);
  samples.send(Points(0, 1, 2));
  runtime::Task sender("sender", [&] { sendPlainToAggregator(**client, samples, "qz-es-query", &kLogger, opts); });
  const std::string head = "SendToAggregator(" + aggr.Address() + "): cntMetrics=";
  EXPECT_TRUE(logs.WaitHas(head + "3  "));
  EXPECT_TRUE(logs.WaitHas(head + "0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)"));
  samples.close();
  sender.join();
  EXPECT_TRUE(logs.Has("SendToAggregator(" + aggr.Address() + ") (exiting): cntMetrics=0"));
}

TEST(SendGobsToAggregator, AClientThatCannotBeMadeIsAnError) {
  SampleChan samples(1);
  EXPECT_EQ(SendGobsToAggregator(samples, nullptr, "127.0.0.1:99999", "a", &kLogger).text(),
            "unable to create client for 127.0.0.1:99999 : address 127.0.0.1:99999: invalid port");
  try {
    SendGobsToAggregator(samples, nullptr, "127.0.0.1:99999", "a", nullptr);
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "unable to create client");
  }
}

// The agent's choice of URI: the first entry keeps being tried for the shared 4-second budget,
// then it is ignored and the next one is taken on its first attempt.
TEST(SendToAggregatorUris, AbsentSocketGivesWayToUdpAfterTheBudget) {
  TempDir dir;
  UdpReceiver aggr;
  LogCapture logs;
  const std::string absent = dir / "ipc.gob";
  auto start = std::chrono::steady_clock::now();
  health::checkin::Table checkins;
  Running r([&](SampleChan& s, FinishedChan& f) {
    telemetry::SendToAggregator({absent, aggr.Address()}, true, "qz-es-query", s, &f, checkins);
  });
  ASSERT_TRUE(logs.WaitHas("Using aggregator URI " + aggr.Address())) << logs.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(3999999999));
  std::string text = logs.Text();
  auto ignored = text.find("Ignoring aggregator URI " + absent + ": UnixClient.Write: cannot connect");
  ASSERT_NE(ignored, std::string::npos) << text;
  EXPECT_LT(ignored, text.find("Using aggregator URI"));
  Sample s = Points(3, Now() - 1, 2);
  r.samples.send(s);
  EXPECT_EQ(r.Finish(), 1);
  Collect got;
  for (auto& d : aggr.Drain()) DecodeDatagram(d, 0, got);
  auto want = Expected(s);
  EXPECT_EQ(got.got, want);
}

TEST(SendToAggregatorUris, SocketThatAppearsWithinTheBudgetIsChosen) {
  TempDir dir;
  LogCapture logs;
  const std::string path = dir / "ipc.gob";
  health::checkin::Table checkins;
  Running r([&](SampleChan& s, FinishedChan& f) {
    telemetry::SendToAggregator({path, "127.0.0.1:9"}, true, "qz-es-query", s, &f, checkins);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a late aggregator, well inside the budget
  UnixListener aggr(path);
  ASSERT_TRUE(logs.WaitHas("Using aggregator URI " + path)) << logs.Text();
  EXPECT_FALSE(logs.Has("Ignoring aggregator URI"));
  r.samples.send(Points(3, 7, 2));
  EXPECT_EQ(r.Finish(), 1);
  int probe = aggr.Accept();  // the probe connects and hangs up at once
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(testing::ReadStream(probe).empty());
  ::close(probe);
  int conn = aggr.Accept();
  ASSERT_GE(conn, 0);
  Collect got;
  bool lost = false;
  DecodeFrames(testing::ReadStream(conn), 0, got, lost);
  ::close(conn);
  EXPECT_EQ(got.got, Expected(Points(3, 7, 2)));
}

TEST(SendToAggregatorUris, NoWorkingUriIsAnErrorAfterEachIsIgnored) {
  const std::string absent = "/nonexistent/qz-aggregator/ipc.gob";
  LogCapture logs;
  SampleChan samples(1);
  health::checkin::Table checkins;
  EXPECT_EQ(telemetry::SendToAggregator({absent, "127.0.0.1:99999"}, true, "a", samples, nullptr, checkins).text(),
            "No valid aggregator URIs");
  std::string text = logs.Text();
  auto first = text.find("Ignoring aggregator URI " + absent + ": UnixClient.Write: cannot connect");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring aggregator URI 127.0.0.1:99999: address 127.0.0.1:99999: invalid port", first),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qz::telemetry::aggregator
