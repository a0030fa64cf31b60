// The peer-agent channel in both roles, each the other's peer over a real Unix socket.
#include "telemetry/peer_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "health/checkin.h"
#include "support/fake_api.h"
#include "support/files.h"
#include "support/output_capture.h"
#include "support/wait.h"

namespace qz::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using qz::testing::kWaitLimit;
using qz::testing::OutputCapture;
using qz::testing::TempDir;
using qz::testing::WaitUntil;

// What the functions saw, in order, with a bounded wait for a condition on it.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  size_t Count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return std::count(entries_.begin(), entries_.end(), entry);
  }
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // Waits until `entry` has been added `n` times.
  bool WaitFor(const std::string& entry, size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit,
                        [&] { return size_t(std::count(entries_.begin(), entries_.end(), entry)) >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A line from the connection, without its end; empty at the end of the stream.
std::string readLine(Conn& conn) {
  std::string line;
  char c;
  for (;;) {
    auto got = conn.Read(&c, 1);
    if (!got || *got == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

void readToEnd(Conn& conn) {
  char buf[256];
  for (;;) {
    auto got = conn.Read(buf, sizeof buf);
    if (!got || *got == 0) return;
  }
}

bool closedWithin(runtime::Chan<bool>& ch) {
  ch.recvFor(kWaitLimit);
  return ch.drained();
}

TEST(MulticloseChan, FiresFromManyTasksAndClosesOnce) {
  multicloseChanType signal("restartActive2");
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { signal.Close(); });
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(signal.Fired());
  EXPECT_EQ(signal.exiting.load(), 8u);
  EXPECT_TRUE(signal.Ch.drained());
}

TEST(PeerChannel, EmptyFunctionListHasEndedAtOnce) {
  TempDir dir;
  for (bool active : {true, false}) {
    bool launched = false;
    auto ch = ConnectAgents(dir / "run/ipc", nullptr, "", active, [&](std::function<void()>) { launched = true; }, {})
                  .value();
    EXPECT_TRUE(ch.ExitCompletion->drained());
    EXPECT_FALSE(ch.ExitRequest->closed());
    EXPECT_FALSE(launched);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "run"));
}

// A broken connection restarts every function of the dialling side on a new connection, with a
// fresh restart signal each time.
TEST(PeerChannel, CodeZeroRestartsAllFunctionsOnANewConnection) {
  TempDir dir;
  std::string path = dir / "run/agent_1/ipc";
  Journal seen;
  int served = 0;  // only the passive function's task touches it, one connection after another
  CommFunc serve = [&](const std::shared_ptr<Conn>& conn, const RestartSignal& restart) {
    int n = ++served;
    seen.Add("passive on " + restart->Name);
    conn->Write("hello " + std::to_string(n) + "\n");
    if (n < 3) return kCommRestart;  // hang up on the peer
    readToEnd(*conn);
    seen.Add("passive saw the end");
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();

  CommFunc reader = [&](const std::shared_ptr<Conn>& conn, const RestartSignal& restart) {
    seen.Add("read " + readLine(*conn) + " on " + restart->Name);
    readToEnd(*conn);
    return kCommRestart;
  };
  CommFunc waiter = [&](const std::shared_ptr<Conn>&, const RestartSignal& restart) {
    restart->Ch.recv();
    seen.Add("waiter restarted");
    return kCommRestart;
  };
  auto active = ConnectAgents(path, nullptr, "", true, nullptr, {reader, waiter}).value();

  ASSERT_TRUE(seen.WaitFor("read hello 3 on restartActive2"));
  EXPECT_THAT(seen.Matching("read "), ElementsAre("read hello 1 on restartActive2", "read hello 2 on restartActive2",
                                                  "read hello 3 on restartActive2"));
  EXPECT_EQ(seen.Count("waiter restarted"), 2u);  // the previous connections' waiters, no more
  EXPECT_EQ(seen.Count("passive on restartPassive2"), 3u);

  active.ExitRequest->close();
  ASSERT_TRUE(closedWithin(*active.ExitCompletion));
  EXPECT_EQ(seen.Count("waiter restarted"), 3u);
  ASSERT_TRUE(seen.WaitFor("passive saw the end"));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "run/agent_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  passive.ExitRequest->close();
  EXPECT_TRUE(closedWithin(*passive.ExitCompletion));
}

// A function that has finished is not started again; when the last one finishes the dialling
// channel ends by itself.
TEST(PeerChannel, FinishedFunctionsAreDroppedAndTheLastOneEndsTheChannel) {
  TempDir dir;
  std::string path = dir / "ipc";
  Journal seen;
  int served = 0;
  CommFunc serve = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    conn->Write(++served == 1 ? "more\n" : "bye\n");
    readToEnd(*conn);
    seen.Add("passive saw the end");
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();

  CommFunc once = [&](const std::shared_ptr<Conn>&, const RestartSignal&) {
    seen.Add("once");
    return kCommDone;
  };
  CommFunc reader = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    std::string line = readLine(*conn);
    seen.Add("read " + line);
    return line == "bye" ? kCommDone : kCommRestart;
  };
  auto active = ConnectAgents(path, nullptr, "", true, nullptr, {once, reader}).value();

  ASSERT_TRUE(closedWithin(*active.ExitCompletion));  // nobody asked it to
  EXPECT_THAT(seen.Matching("read "), ElementsAre("read more", "read bye"));
  EXPECT_EQ(seen.Count("once"), 1u);
  EXPECT_TRUE(seen.WaitFor("passive saw the end", 2));  // the ended channel closed its connection

  passive.ExitRequest->close();
  EXPECT_TRUE(closedWithin(*passive.ExitCompletion));
}

// Code 2 ends the channel: the connection closes, the other functions see the restart signal,
// the exit completes once they have returned, and no new connection is made.
TEST(PeerChannel, CodeTwoEndsTheChannel) {
  TempDir dir;
  std::string path = dir / "ipc";
  Journal seen;
  CommFunc serve = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    seen.Add("passive connected");
    conn->Write("go\n");
    readToEnd(*conn);
    seen.Add("passive saw the end");
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();

  CommFunc quitter = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    readLine(*conn);
    return kCommExit;
  };
  CommFunc waiter = [&](const std::shared_ptr<Conn>&, const RestartSignal& restart) {
    restart->Ch.recv();
    seen.Add("waiter restarted");
    return kCommRestart;
  };
  auto active = ConnectAgents(path, nullptr, "", true, nullptr, {quitter, waiter}).value();

  ASSERT_TRUE(closedWithin(*active.ExitCompletion));
  EXPECT_EQ(seen.Count("waiter restarted"), 1u);
  EXPECT_TRUE(seen.WaitFor("passive saw the end"));
  EXPECT_EQ(seen.Count("passive connected"), 1u);

  passive.ExitRequest->close();
  EXPECT_TRUE(closedWithin(*passive.ExitCompletion));
}

// Closing the exit request while connected stops the functions on both sides and completes.
TEST(PeerChannel, ExitRequestWhileConnectedStopsEveryFunction) {
  TempDir dir;
  std::string path = dir / "ipc";
  Journal seen;
  CommFunc serve = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    readToEnd(*conn);
    seen.Add("passive saw the end");
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();

  CommFunc waiter = [&](const std::shared_ptr<Conn>&, const RestartSignal& restart) {
    seen.Add("waiter started");
    restart->Ch.recv();
    seen.Add("waiter restarted");
    return kCommRestart;
  };
  auto active = ConnectAgents(path, nullptr, "", true, nullptr, {waiter, waiter}).value();
  ASSERT_TRUE(seen.WaitFor("waiter started", 2));

  active.ExitRequest->close();
  ASSERT_TRUE(closedWithin(*active.ExitCompletion));
  EXPECT_EQ(seen.Count("waiter restarted"), 2u);
  EXPECT_EQ(seen.Count("waiter started"), 2u);
  EXPECT_TRUE(seen.WaitFor("passive saw the end"));

  passive.ExitRequest->close();
  EXPECT_TRUE(closedWithin(*passive.ExitCompletion));
  EXPECT_EQ(seen.Count("passive saw the end"), 1u);
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// On the listening side a new peer connection replaces the previous one; an old socket file at
// the path is replaced.
TEST(PeerChannel, ListenerReplacesTheConnectionWithTheNextPeer) {
  TempDir dir;
  std::string path = dir / "ipc";
  {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);  // left behind by an earlier run
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  Journal seen;
  CommFunc serve = [&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    std::string who = readLine(*conn);
    seen.Add("hello from " + who);
    readToEnd(*conn);
    seen.Add("end of " + who);
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();

  int first = -1;
  ASSERT_TRUE(WaitUntil([&] { return (first = connectTo(path)) >= 0; }));
  ASSERT_GE(first, 0);
  ASSERT_EQ(::write(first, "first\n", 6), 6);
  ASSERT_TRUE(seen.WaitFor("hello from first"));

  int second = connectTo(path);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(seen.WaitFor("end of first"));  // the listener closed it for the new peer
  char c;
  EXPECT_EQ(::read(first, &c, 1), 0);
  ASSERT_EQ(::write(second, "second\n", 7), 7);
  ASSERT_TRUE(seen.WaitFor("hello from second"));
  EXPECT_EQ(seen.Count("end of second"), 0u);

  passive.ExitRequest->close();
  ASSERT_TRUE(closedWithin(*passive.ExitCompletion));
  EXPECT_EQ(seen.Count("end of second"), 1u);
  EXPECT_EQ(::read(second, &c, 1), 0);
  ::close(first);
  ::close(second);
}

TEST(PeerChannel, ListenerNeedsAUsableSocketPath) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  struct Case {
    std::string path;
    std::string error;  // the start of the text
  } cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"/ipc", "invalid socket path /ipc"},
      {"", "invalid socket path"},
      {dir / "file/run/ipc", "error creating run dir: "},
  };
  bool launched = false;
  auto launcher = [&](std::function<void()>) { launched = true; };
  CommFunc idle = [](const std::shared_ptr<Conn>&, const RestartSignal&) { return kCommDone; };
  for (const auto& c : cases) {
    auto channel = ConnectAgents(c.path, nullptr, "", false, launcher, {idle});
    ASSERT_FALSE(channel) << c.path;
    EXPECT_EQ(channel.error().text().substr(0, c.error.size()), c.error) << channel.error().text();
  }
  EXPECT_FALSE(launched);
}

// The status a check-in would carry for `task` now, read back from the API that received it.
nlohmann::json checkinOf(health::checkin::Table& checkins, ::qz::testing::FakeApi& api, const std::string& task) {
  size_t before = api.Requests().size();
  checkins.Send(7);
  auto reqs = api.WaitFor(before + 1);
  for (const auto& t : reqs.back()["json"]["tasks"])
    if (t["name"] == task) return t;
  return nullptr;
}

// With nobody listening the channel dials every 250 ms, reports "Error" and warns once per so
// many failures (lowered here from a minute's worth); once the peer listens it connects and
// reports "OK".
TEST(PeerChannel, AbsentPeerIsRedialledWithOneWarningPerSoManyFailures) {
  ::qz::testing::FakeApi api(::qz::testing::FakeApi::Http);
  api::SetBaseURL(api.url());
  auto checkins = std::make_shared<health::checkin::Table>();
  checkins->Setup("qz-es-query", "1.9.124", "1.9.124 abc", api::NewClient("secret-token"));
  testing::SetFailuresPerWarning(3);
  TempDir dir;
  std::string path = dir / "run/ipc";
  OutputCapture log;

  Journal seen;
  CommFunc waiter = [&](const std::shared_ptr<Conn>&, const RestartSignal& restart) {
    seen.Add("connected");
    restart->Ch.recv();
    return kCommRestart;
  };
  auto active = ConnectAgents(path, checkins, "peerChannelTest", true, nullptr, {waiter}).value();
  std::string warning = "[WARN] pid[" + std::to_string(::getpid()) + "] error dialing connection: dial unix " + path +
                        ": connect: No such file or directory";
  ASSERT_TRUE(log.WaitFor(warning, 2)) << log.Text();
  auto task = checkinOf(*checkins, api, "peerChannelTest");
  EXPECT_EQ(task["status"], "Error") << task;
  EXPECT_THAT(task["event"].get<std::string>(), HasSubstr("connect: No such file or directory"));
  EXPECT_EQ(seen.Count("connected"), 0u);

  CommFunc serve = [](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
    readToEnd(*conn);
    return kCommRestart;
  };
  auto passive = ConnectAgents(path, nullptr, "", false, nullptr, {serve}).value();
  ASSERT_TRUE(seen.WaitFor("connected"));
  EXPECT_EQ(checkinOf(*checkins, api, "peerChannelTest")["status"], "OK");

  active.ExitRequest->close();
  ASSERT_TRUE(closedWithin(*active.ExitCompletion));
  passive.ExitRequest->close();
  ASSERT_TRUE(closedWithin(*passive.ExitCompletion));
  // The channel task reports its end after the completion; wait for it.
  nlohmann::json last;
  EXPECT_TRUE(WaitUntil([&] { return (last = checkinOf(*checkins, api, "peerChannelTest"))["status"] == "ExitedOK"; }))
      << last;
  testing::SetFailuresPerWarning(kFailuresPerWarning);
}

}  // namespace
}  // namespace qz::telemetry

namespace qz::telemetry {
namespace {

// Query texts go to the peer: a socket another user listens on (who got to the path first) is
// never used, while the same listener of the agent's own user is.
TEST(PeerChannel, AListenerOfAnotherUserIsNoPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  for (uid_t listener : {uid_t(65534), ::geteuid()}) {
    SCOPED_TRACE(listener);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "ipc";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // system calls only: the parent runs threads
      if (::setresgid(listener, listener, listener) != 0 || ::setresuid(listener, listener, listener) != 0) ::_exit(1);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size());
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(2);
      (void)!::write(report[1], "L", 1);
      int c = ::accept(s, nullptr, nullptr);
      char b;
      // The dialling side closes a refused connection at once; a peer's stays open.
      ssize_t n = ::read(c, &b, 1);
      (void)!::write(report[1], n == 0 ? "E" : "D", 1);
      ::_exit(0);
    }
    ::close(report[1]);
    char got = 0;
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    ASSERT_EQ(got, 'L');
    std::atomic<bool> called{false};
    auto ch =
        ConnectAgents(path, nullptr, "", true, nullptr, {[&](const std::shared_ptr<Conn>& conn, const RestartSignal&) {
                        called = true;
                        conn->Write("x");  // lets the listener's read return
                        return kCommExit;
                      }})
            .value();
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    if (listener == 65534) {
      EXPECT_EQ(got, 'E');
      EXPECT_FALSE(called.load());
    } else {
      EXPECT_EQ(got, 'D');
      EXPECT_TRUE(called.load());
    }
    ch.ExitRequest->close();
    ch.ExitCompletion->recv();
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

}  // namespace
}  // namespace qz::telemetry
