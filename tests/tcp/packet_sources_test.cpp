// The connection sniffer over each kind of packet source, as the capture code opens them: a
// capture file, a capture stream on a pipe, and a live device (lo, root only). Every kind must let
// the sniffer follow a real Elasticsearch-like exchange; sources that stay open must also keep
// sniffers of different sets apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/packet_source.h"
#include "support/loopback_http_server.h"
#include "support/wait.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSession = QZ_SOURCE_DIR "/tests/fixtures/es_session.pcap";

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

net::TCPAddr loopback(uint16_t port) { return net::TCPAddr{net::IP::V4(127, 0, 0, 1), port}; }

// Each kind opens one source of its own with Open and makes its traffic pass with Play, which the
// test calls once the sniffer runs.

// A recorded session in a capture file: all of it is there at once.
class FileKind {
 public:
  static bool Possible() { return true; }
  runtime::Result<std::unique_ptr<capture::TcpPacketGenerator>> Open() { return capture::OpenFile(kSession); }
  capture::Netdevice Device() const { return {.Name = "file", .Binds = {loopback(9200)}}; }
  void Play() {}
};

// The same session as a capture stream through a pipe: the header is written at once (opening
// reads it), the frames only when played, as the capture helper's output arrives.
class StreamKind {
 public:
  static bool Possible() { return true; }
  ~StreamKind() {
    Play();
    if (writer_.joinable()) writer_.join();
  }
  runtime::Result<std::unique_ptr<capture::TcpPacketGenerator>> Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return runtime::Error("pipe failed");
    const std::string bytes = fileBytes(kSession);
    std::future<void> played = play_.get_future();
    writer_ = std::thread([bytes, fd = fds[1], played = std::move(played)]() mutable {
      auto put = [fd](const char* data, size_t size) {
        for (size_t off = 0; off < size;) {
          ssize_t n = ::write(fd, data + off, size - off);
          if (n <= 0) return;
          off += size_t(n);
        }
      };
      put(bytes.data(), 24);  // the capture file header
      played.wait();
      put(bytes.data() + 24, bytes.size() - 24);
      ::close(fd);
    });
    auto source = capture::OpenStream(fds[0]);
    ::close(fds[0]);
    return source;
  }
  capture::Netdevice Device() const { return {.Name = "stream", .Binds = {loopback(9200)}}; }
  void Play() {
    if (!played_) play_.set_value();
    played_ = true;
  }

 private:
  std::promise<void> play_;
  bool played_ = false;
  std::thread writer_;
};

// A live capture on lo of a real HTTP exchange with a server of its own.
class LiveKind {
 public:
  static bool Possible() { return geteuid() == 0; }
  runtime::Result<std::unique_ptr<capture::TcpPacketGenerator>> Open() {
    return capture::OpenLive({.device = Device(), .bufferLength = 1 << 20, .snapLength = 65552});
  }
  capture::Netdevice Device() const { return {.Name = "lo", .Binds = {loopback(server_.port())}, .IsLoopback = true}; }
  // The device captures from its activation on: what passes now is kept for the loop.
  void Play() { EXPECT_EQ(server_.get().rfind("HTTP/1.1 200 OK", 0), 0u); }

 private:
  qz::testing::LoopbackHttpServer server_{0};
};

// A sniffer of `set` following one source of kind K, running on a task of its own.
template <class K>
struct Follow {
  explicit Follow(std::shared_ptr<SnifferSet> set) {
    auto source = kind.Open();
    if (!source) {
      ADD_FAILURE() << source.error().text();
      return;
    }
    auto made = TcpConnectionSniffer::Setup(
        std::move(*source), {.device = kind.Device()}, [log = log] { return std::make_unique<RecordingHandler>(log); },
        std::move(set));
    if (made.err) {
      ADD_FAILURE() << made.err.text();
      return;
    }
    sniffer = made.sniffer;
    sniffer->ConnectionEvent = events;
    run = std::async(std::launch::async, [s = sniffer] { s->Run(100); });
  }
  ~Follow() {
    if (!played) play();  // a held stream ends only once played
    if (run.valid()) run.wait();
  }
  void play() {
    kind.Play();
    played = true;
  }
  // Waits for the first connection closed by a FIN; the events so far, that one included.
  std::vector<ConnectionState> untilFirstFin() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto e = events->recvFor(100ms);
      if (!e) continue;
      seen.push_back(*e);
      if (*e == ConnCloseFin) break;
    }
    return seen;
  }
  bool ended(std::chrono::seconds within) { return run.wait_for(within) == std::future_status::ready; }
  // The sniffer's loop has started: its statistics answer anything but the end of data (files and
  // streams have no kernel statistics and answer with an error of their own).
  bool running() {
    auto stats = sniffer->GetPacketStats();
    return stats.has_value() || stats.error().text() != "EOF";
  }

  K kind;
  std::shared_ptr<RecordingHandler::Log> log = std::make_shared<RecordingHandler::Log>();
  std::shared_ptr<ConnectionEventChan> events = std::make_shared<ConnectionEventChan>(4096);
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  std::future<void> run;
  std::vector<ConnectionState> seen;
  bool played = false;
};

// What the handler of a followed connection was offered: a request and its answer.
void expectAnExchange(RecordingHandler::Log& log) {
  std::lock_guard lock(log.mu);
  auto starts = [&](std::initializer_list<const char*> prefixes) {
    return std::any_of(log.data.begin(), log.data.end(), [&](const std::string& d) {
      return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return d.rfind(p, 0) == 0; });
    });
  };
  EXPECT_TRUE(starts({"GET ", "POST ", "PUT ", "HEAD "})) << "no request was offered";
  EXPECT_TRUE(starts({"HTTP/1.1 200 OK"})) << "no answer was offered";
}

template <class K>
class SnifferOverSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!K::Possible()) GTEST_SKIP() << "live capture needs root";
  }
};

using AllKinds = ::testing::Types<FileKind, StreamKind, LiveKind>;
class KindNames {
 public:
  template <class K>
  static std::string GetName(int) {
    if (std::is_same_v<K, FileKind>) return "File";
    if (std::is_same_v<K, StreamKind>) return "Stream";
    return "Live";
  }
};
TYPED_TEST_SUITE(SnifferOverSource, AllKinds, KindNames);

TYPED_TEST(SnifferOverSource, FollowsAnExchangeAndStopsWithItsSet) {
  auto set = std::make_shared<SnifferSet>();
  Follow<TypeParam> f(set);
  ASSERT_TRUE(f.sniffer);
  f.play();
  auto events = f.untilFirstFin();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front() == ConnOpenSyn || events.front() == ConnOpenNoSyn) << int(events.front());
  EXPECT_EQ(events.back(), ConnCloseFin);
  expectAnExchange(*f.log);
  auto [requestBytes, responseBytes] = f.sniffer->GetGlobalStats();
  EXPECT_GT(requestBytes, 0u);
  EXPECT_GT(responseBytes, 0u);
  set->StopAll();  // a live device runs until stopped; files and streams may have ended already
  EXPECT_TRUE(f.ended(20s));
  EXPECT_FALSE(f.sniffer->GetPacketStats().has_value());
}

template <class K>
class SetsOverSource : public SnifferOverSource<K> {};
// Sources that stay open until their traffic has passed.
using OpenKinds = ::testing::Types<StreamKind, LiveKind>;
TYPED_TEST_SUITE(SetsOverSource, OpenKinds, KindNames);

// Two sniffers on the same kind of source (on lo: the same device, different servers) in two
// sets: the end of the first leaves the second following its own traffic.
TYPED_TEST(SetsOverSource, TheEndOfOneSetLeavesTheOtherRunning) {
  auto first = std::make_shared<SnifferSet>(), second = std::make_shared<SnifferSet>();
  Follow<TypeParam> a(first), b(second);
  ASSERT_TRUE(a.sniffer && b.sniffer);
  // Both loops run on tasks of their own: the second must have started before the first set stops.
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return a.running() && b.running(); }));
  a.play();
  a.untilFirstFin();
  first->StopAll();
  ASSERT_TRUE(a.ended(20s));
  EXPECT_FALSE(b.ended(0s)) << "the other set's sniffer was stopped";
  EXPECT_TRUE(b.running()) << "the other set's sniffer lost its statistics";
  const auto firstBytes = first->CapturedBytes();
  EXPECT_GT(firstBytes.first, 0u);

  b.play();
  auto events = b.untilFirstFin();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ConnCloseFin);
  expectAnExchange(*b.log);
  // Each set counts only its own sniffers' bytes.
  EXPECT_EQ(first->CapturedBytes(), firstBytes);
  EXPECT_GT(second->CapturedBytes().first, 0u);
  second->StopAll();
  EXPECT_TRUE(b.ended(20s));
}

}  // namespace
}  // namespace qz::tcp::testing
