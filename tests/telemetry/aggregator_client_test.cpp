// The aggregator clients against aggregators that misbehave: one that stops reading, one whose
// backlog is full, a UDP port where nothing listens. None of them may hold the writer.
#include "telemetry/aggregator_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <numeric>
#include <thread>

#include "aggregator_test_util.h"
#include "runtime/task.h"

namespace qz::telemetry::aggregator {
namespace {

using namespace std::chrono_literals;
using qz::testing::TempDir;
using testing::UdpReceiver;
using testing::UnixListener;

// Chunk k of a stream test: 1000 bytes, each the low byte of k.
std::vector<uint8_t> Chunk(size_t k) { return std::vector<uint8_t>(1000, static_cast<uint8_t>(k)); }

// The aggregator accepts and stops reading. Writes give up after their deadline instead of
// waiting for ever; one cut part-way is finished before anything else, so the stream holds
// exactly the chunks that were taken, whole and in order, once the aggregator reads again.
TEST(UnixClient, AStalledReaderTimesWritesOutAndTheStreamStaysWhole) {
  TempDir dir;
  UnixListener aggr(dir / "ipc.gob");
  auto client = UnixClient(aggr.path(), 20ms);
  std::vector<size_t> taken;  // the chunks a write took
  ASSERT_FALSE(client->Write(Chunk(0)).err);
  taken.push_back(0);
  int conn = aggr.Accept();
  ASSERT_GE(conn, 0);

  WriteResult w;
  size_t k = 1;
  for (; k < 100000; ++k) {  // a socket buffer holds a few hundred of them
    w = client->Write(Chunk(k));
    if (w.err) break;
    EXPECT_EQ(w.n, 1000u);
    taken.push_back(k);
  }
  ASSERT_TRUE(w.err) << "the socket buffer never filled";
  EXPECT_EQ(w.err.text(), "write unix " + aggr.path() + ": i/o timeout");
  EXPECT_TRUE(w.timedOut);
  EXPECT_EQ(w.n, 0u);
  // Still stalled: refused at once, the connection kept.
  w = client->Write(Chunk(++k));
  EXPECT_TRUE(w.err && w.timedOut);

  std::vector<uint8_t> bytes;
  runtime::Task reader("reader", [&] { bytes = testing::ReadStream(conn); });
  // The aggregator reads again: the same connection takes writes again.
  for (bool ok = false; !ok;) {
    ++k;
    ok = !client->Write(Chunk(k)).err;
    if (ok) taken.push_back(k);
    else std::this_thread::sleep_for(5ms);
  }
  client->Close();
  reader.join();
  ::close(conn);

  ASSERT_EQ(bytes.size(), taken.size() * 1000);
  for (size_t i = 0; i < taken.size(); ++i) {
    const uint8_t want = static_cast<uint8_t>(taken[i]);
    ASSERT_TRUE(
        std::all_of(bytes.begin() + i * 1000, bytes.begin() + (i + 1) * 1000, [&](uint8_t b) { return b == want; }))
        << "chunk " << i << " of the stream is not chunk " << taken[i];
  }
}

// A listener whose backlog is full: connecting fails at once, with the reason.
TEST(UnixClient, ABacklogThatIsFullFailsAtOnceWithItsReason) {
  TempDir dir;
  const std::string path = dir / "ipc.gob";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Connections queue until the backlog is full; the listener never accepts them.
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  auto client = UnixClient(path);
  const uint8_t one = 1;
  EXPECT_EQ(client->Write({&one, 1}).err.text(),
            "UnixClient.Write: cannot connect: resource temporarily unavailable (the aggregator does not accept: its "
            "backlog is full)");
  EXPECT_TRUE(client->Write({}).err) << "the probe fails the same way";
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// A socket that does not let the agent's user in says so, rather than just "cannot connect".
TEST(UnixClient, ASocketRefusedForPermissionsSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod((dir / "").c_str(), 0755);
  UnixListener aggr(dir / "ipc.gob");
  ASSERT_EQ(::chmod(aggr.path().c_str(), 0700), 0);  // root's alone
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody; only async-signal-safe calls, and the client's own.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const uint8_t one = 1;
    std::string text = UnixClient(aggr.path())->Write({&one, 1}).err.text();
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text,
            "UnixClient.Write: cannot connect: permission denied (the socket does not let this user write to it)");
}

// A connected UDP client hears of a destination where nothing listens: the kernel reports the
// refusal of a datagram as the error of a later write.
TEST(UDPClient, ADestinationWhereNothingListensIsReportedAsRefused) {
  std::string addr;
  {
    UdpReceiver gone;
    addr = gone.Address();
  }
  auto client = UDPClient("udp", addr);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const uint8_t one = 1;
  runtime::Error err;
  for (int i = 0; i < 10 && !err; ++i) err = (*client)->Write({&one, 1}).err;
  EXPECT_EQ(err.text(), "write udp " + addr + ": connection refused");

  UdpReceiver there;
  auto heard = UDPClient("udp", there.Address());
  ASSERT_TRUE(heard.has_value());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE((*heard)->Write({&one, 1}).err);
  EXPECT_EQ(there.Drain().size(), 10u);
}

}  // namespace
}  // namespace qz::telemetry::aggregator
