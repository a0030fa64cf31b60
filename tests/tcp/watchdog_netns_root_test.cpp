// The watchdog in a network namespace of its own: changing the namespace's addresses changes
// what the binding resolves to, and the watchdog gives up and has the process ended.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "support/output_capture.h"
#include "tcp/connection_sniffer.h"
#include "tcp/watchdog.h"

namespace qz::tcp {
namespace {

using namespace std::chrono_literals;

// A named network namespace with its loopback up and a veth pair (qzw0, qzw1) without
// addresses; removed with everything in it.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    ok_ = Run("ip netns add " + name_) && In("link set lo up") && In("link add qzw0 type veth peer name qzw1") &&
          In("link set qzw0 up") && In("link set qzw1 up");
  }
  ~Netns() { Run("ip netns del " + name_); }
  bool ok() const { return ok_; }
  // Runs an "ip" command inside the namespace.
  bool In(const std::string& args) { return Run("ip -n " + name_ + " " + args); }
  // Moves the calling thread into the namespace.
  bool Enter() {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  }

 private:
  static bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

struct Case {
  const char* name;
  std::string change;  // "ip" arguments run in the namespace once the watchdog has started
  std::string warning;
};

class WatchdogNetns : public ::testing::TestWithParam<Case> {};

TEST_P(WatchdogNetns, ChangedBindingsEndTheProcess) {
  const Case& c = GetParam();
  Netns ns("qzwd" + std::to_string(getpid()) + c.name);
  ASSERT_TRUE(ns.ok());
  log::SetLevel(log::DEBUG);
  auto quit = std::make_shared<WatchdogQuitChan>(0);
  auto ended = std::make_shared<runtime::Chan<bool>>(1);
  std::atomic<bool> entered{false};
  qz::testing::OutputCapture output;
  // The watchdog's own thread enters the namespace; the test's stays where it is.
  runtime::Task watchdog("watchdog", [&] {
    if (!ns.Enter()) return;
    entered = true;
    WatchdogTimings timings;  // a check every 50 ms; the third unresolvable one gives up
    timings.interval = 50ms;
    timings.unresolvableChecks = 2;
    timings.giveUpGrace = 200ms;
    Watchdog(
        {}, "0.0.0.0:9200", false, quit, nullptr, nullptr, std::make_shared<SnifferSet>(),
        [ended] { ended->trySend(true); }, timings);
  });
  // The change comes once the watchdog holds the first resolution.
  bool changed = output.WaitFor("Network watchdog started\n") && ns.In(c.change);
  bool didEnd = changed && ended->recvFor(20s).has_value();
  quit->close();
  watchdog.join();
  ASSERT_TRUE(entered.load());
  ASSERT_TRUE(changed) << output.Text();
  ASSERT_TRUE(didEnd) << output.Text();
  EXPECT_THAT(output.Text(),
              ::testing::HasSubstr("[WARN] pid[" + std::to_string(::getpid()) + "] " + c.warning + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogNetns,
    ::testing::Values(
        // A new address on a watched interface is one more endpoint of the wildcard binding.
        Case{"Added", "addr add 10.231.7.1/24 dev qzw0",
             "Bindings ([]/0.0.0.0:9200/false) changed from {any-127.0.0.1:9200-} to "
             "{any-10.231.7.1:9200-127.0.0.1:9200-}"},
        // Without any address the binding cannot be resolved at all.
        Case{"Removed", "addr flush dev lo",
             "Bindings ([]/0.0.0.0:9200/false) changed from {any-127.0.0.1:9200-} to {unresolvable}"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::tcp
