#include "sys/net_namespace.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <thread>

#include "log/log.h"
#include "runtime/panic.h"
#include "support/netns_fixture.h"
#include "support/output_capture.h"

namespace qz::sys {
namespace {

using namespace std::chrono_literals;

uint64_t threadNetns() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The namespace the agent calls the host's: process 1's, or ours where process 1's cannot be read
// (sandboxed test machines).
uint64_t hostInode() { return EnableNamespaces(); }

// Runs `f` on a thread of its own, as the agent runs each task: a namespace joined there stays
// there.
template <class F>
void onOwnThread(F f) {
  std::thread(f).join();
}

class NetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ASSERT_TRUE(netns_.ok()) << "could not set up network namespace " << netns_.name();
  }
  testing::TestNetns netns_;
};

TEST_F(NetNamespaceTest, JoinsTheMatchingProcessAndNoticesWhenItDisappears) {
  std::string host = testing::TestNetns::containerHostname();
  auto server = netns_.startServer(host, "9200,9300");
  ASSERT_TRUE(server) << "server did not start";
  const int pid = server->pid();
  const std::string name = "HN=" + host;

  std::atomic<bool> exited{false};
  NetNamespaces ns(hostInode(), {100ms, 100ms, [&] { exited = true; }});

  auto found = ns.getProcessBindingsNS(pid, false, true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->String(), name + "@(0.0.0.0:9200,0.0.0.0:9300)");
  EXPECT_FALSE(ns.getProcessBindingsNS(getpid(), false, true).has_value()) << "the host namespace has no bindings";
  for (const char* binds : {"0.0.0.0:9200", "0.0.0.0:9200,0.0.0.0:9300", "0.0.0.0:9300"})
    EXPECT_TRUE(Contains(found, ParseBindings(name + "@(" + binds + ")", true))) << binds;
  EXPECT_FALSE(Contains(found, ParseBindings(name + "@(0.0.0.0:9300,0.0.0.0:9200)", false)));
  EXPECT_FALSE(Contains(found, ParseBindings("HN=ffffffffffff@(0.0.0.0:9200)", true)));

  EXPECT_TRUE(ns.SetupNetNamespace(*ParseBindings("127.0.0.1:9200", true))) << "no namespace: stay";

  const uint64_t serverNs = NetNamespaceInode(pid);
  const uint64_t ownNs = threadNetns();
  ASSERT_NE(serverNs, ownNs);
  // Joining leaves every thread where it was, the joining one and those it starts later too: the
  // agent's own connections are dialled from its own namespace.
  qz::testing::OutputCapture stderrCapture;
  bool joined = false;
  uint64_t joiningThreadNs = 0, laterThreadNs = 0;
  onOwnThread([&] {
    joined = ns.SetupNetNamespace(*ParseBindings(name + "@(0.0.0.0:9200)", true));
    joiningThreadNs = threadNetns();
    onOwnThread([&] { laterThreadNs = threadNetns(); });
  });
  std::string logged = stderrCapture.Take();
  ASSERT_TRUE(joined) << logged;
  EXPECT_EQ(joiningThreadNs, ownNs);
  EXPECT_EQ(laterThreadNs, ownNs);
  EXPECT_EQ(threadNetns(), ownNs);
  EXPECT_EQ(ns.JoinedPid(), pid);
  EXPECT_NE(logged.find(fmt::format("Joined net namespace of PID {}", pid)), std::string::npos) << logged;

  // A device operation runs in the joined namespace and leaves it when released.
  uint64_t insideNs = 0, releasedNs = 0;
  onOwnThread([&] {
    auto release = ns.SetDefaultNetNamespace();
    insideNs = threadNetns();
    release();
    releasedNs = threadNetns();
  });
  EXPECT_EQ(insideNs, serverNs);
  EXPECT_EQ(releasedNs, ownNs);

  qz::testing::OutputCapture stderrCapture2;
  EXPECT_FALSE(ns.SetupNetNamespace(*ParseBindings("127.0.0.1:9200", true)));
  logged = stderrCapture2.Take();
  EXPECT_NE(logged.find(fmt::format("Cannot change non-default namespace {} to 0", pid)), std::string::npos) << logged;

  // Joining the namespace of another process is an internal error.
  testing::TestNetns other;
  ASSERT_TRUE(other.ok());
  std::string otherHost = testing::TestNetns::containerHostname();
  auto otherServer = other.startServer(otherHost, "9200");
  ASSERT_TRUE(otherServer);
  std::string panic;
  onOwnThread([&] {
    try {
      ns.SetupNetNamespace(*ParseBindings("HN=" + otherHost + "@(0.0.0.0:9200)", true));
    } catch (const runtime::Panic& p) {
      panic = p.message();
    }
  });
  EXPECT_EQ(panic, "setupNetNamespace: tried to join a 2nd namespace");

  // The watchdog ends the agent once the joined process is gone.
  qz::testing::OutputCapture stderrCapture3;
  EXPECT_FALSE(exited);
  server->kill();
  server->wait();
  for (int i = 0; i < 200 && !exited; ++i) std::this_thread::sleep_for(50ms);
  logged = stderrCapture3.Take();
  EXPECT_TRUE(exited);
  EXPECT_NE(logged.find(fmt::format("PID {} disappeared, exiting in 10 seconds", pid)), std::string::npos) << logged;
}

TEST_F(NetNamespaceTest, AmbiguousOrMissingMatchesAreRefused) {
  std::string host = testing::TestNetns::containerHostname();
  auto server = netns_.startServer(host, "9200", true);
  ASSERT_TRUE(server) << "server did not start";
  auto web = netns_.startServer("web-1", "9400");
  ASSERT_TRUE(web) << "server did not start";
  NetNamespaces ns(hostInode(), {100ms, 100ms, [] { FAIL() << "no process was joined"; }});

  qz::testing::OutputCapture stderrCapture;
  EXPECT_FALSE(ns.SetupNetNamespace(*ParseBindings("HN=" + host + "@(0.0.0.0:9200)", true)));
  EXPECT_FALSE(ns.SetupNetNamespace(*ParseBindings("HN=" + host + "@(0.0.0.0:9201)", true)));
  EXPECT_FALSE(ns.getProcessBindingsNS(web->pid(), false, false).has_value());
  std::string logged = stderrCapture.Take();
  EXPECT_EQ(ns.JoinedPid(), 0);

  std::string ambiguous = fmt::format("Bindings HN={}@(0.0.0.0:9200) match 2>1 PIDs: [", host);
  auto at = logged.find(ambiguous);
  ASSERT_NE(at, std::string::npos) << logged;
  std::string pids = logged.substr(at + ambiguous.size(), logged.find(']', at) - at - ambiguous.size());
  EXPECT_NE(pids.find(std::to_string(server->pid())), std::string::npos) << pids;
  EXPECT_NE(pids.find(std::to_string(netns_.forkedChild())), std::string::npos) << pids;
  EXPECT_NE(logged.find(fmt::format("SetupNetNamespace cannot match bindings HN={}@(0.0.0.0:9201)", host)),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Cannot retrieve container name: invalid environ.HOSTNAME web-1; "), std::string::npos)
      << logged;
}

TEST(NamespaceSupportTest, FollowsTheHostProcessOrSaysWhyNot) {
  const uint64_t own = NetNamespaceInode(getpid());
  ASSERT_NE(own, 0u);
  std::string fallback =
      "network namespace support: cannot read /proc/{}/ns/net ({}); the agent's own network "
      "namespace (inode " +
      std::to_string(own) + ") stands for the host's";
  // A process that cannot be found, and process 1, whose namespace a sandbox may hide.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  struct stat st {};
  const bool oneReadable = ::stat("/proc/1/ns/net", &st) == 0;
  const std::string oneError = oneReadable ? "" : std::strerror(errno);
  struct Case {
    int pid;
    uint64_t want;
    std::string line;  // empty: none
  } cases[] = {
      {gone, own, fmt::format(fmt::runtime(fallback), gone, "No such file or directory")},
      {1, oneReadable ? NetNamespaceInode(1) : own,
       oneReadable ? "" : fmt::format(fmt::runtime(fallback), 1, oneError)},
  };
  for (const Case& c : cases) {
    qz::testing::OutputCapture stderrCapture;
    uint64_t host = DecideNamespaceSupport(c.pid);
    std::string logged = stderrCapture.Take();
    EXPECT_EQ(host, c.want) << c.pid;
    if (c.line.empty()) {
      EXPECT_EQ(logged, "") << c.pid;
    } else {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    }
  }
  EXPECT_EQ(EnableNamespaces(), cases[1].want);

  // With support off, nothing outside the agent's own namespace is joined.
  NetNamespaces off(0);
  EXPECT_FALSE(off.getProcessBindingsNS(getpid(), false, false).has_value());
  EXPECT_TRUE(off.SetupNetNamespace(*ParseBindings("127.0.0.1:1", false)));
  EXPECT_FALSE(off.SetupNetNamespace(*ParseBindings("HN=0123456789ab@(0.0.0.0:9200)", false)));
}

}  // namespace
}  // namespace qz::sys
