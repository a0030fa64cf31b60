// The shutdown handler in a real process: a signal sends the shutdown event, logs the outcome and
// ends the process with status 0, also when the API does not answer in time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_api.h"
#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace qz::health {
namespace {

using ::testing::HasSubstr;

// Whether process `pid` catches every signal of `mask` (the SigCgt line of its status).
bool catches(pid_t pid, unsigned long mask) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoul(line.substr(7), nullptr, 16) & mask) == mask;
  return false;
}

// Each thread of `pid` with its name, kernel wait channel and current system call.
std::string threadStates(pid_t pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    auto first = [](const std::string& path) {
      std::ifstream in(path);
      std::string word;
      in >> word;
      return word;
    };
    const std::string t = task.path().string();
    out += t + " " + first(t + "/comm") + " wchan=" + first(t + "/wchan") + " syscall=" + first(t + "/syscall") + "\n";
  }
  return out;
}

struct Case {
  int signal;
  const char* name;
  bool apiHolds;       // the fake API holds its answer
  int eventTimeoutMs;  // the handler's wait for the event
  const char* result;
};

// Test names show the case's name, not a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShutdownHandler : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownHandler, SignalSendsTheEventAndExitsWithZero) {
  const Case c = GetParam();
  testing::FakeApi fake(testing::FakeApi::Http);
  if (c.apiHolds) fake.Route("/", {{"hang", true}});
  const qz::testing::TempDir dir;
  const std::string out = dir / "output";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::string url = fake.url(), timeout = std::to_string(c.eventTimeoutMs);
  const char* argv[] = {QZ_SHUTDOWN_PROGRAM, url.c_str(), timeout.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);

  const unsigned long taken = 1ul << (SIGHUP - 1) | 1ul << (SIGINT - 1) | 1ul << (SIGTERM - 1);
  ASSERT_TRUE(qz::testing::WaitUntil([&] { return catches(pid, taken); }, std::chrono::seconds(10)))
      << "the program never set up its signal handling";
  kill(pid, c.signal);
  int status = 0;
  const bool ended = static_cast<bool>(
      qz::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
  std::string log = qz::testing::ReadFile(out);
  if (!ended) {
    // A hang must fail quickly and say where the program stands, not wait for the test runner.
    std::string where = threadStates(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the program did not end within 30 s of the signal\n" << where << log;
  }
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_THAT(log, HasSubstr("sending shutdown event"));
  EXPECT_THAT(log, HasSubstr(std::string("qz-es-query version 1.9.124 exiting on ") + c.name + " " + c.result + " \n"));
  // The fake records a request on arrival, also when it then holds its answer.
  auto reqs = fake.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v2/events");
  EXPECT_EQ(reqs[0]["json"]["type"], "Agent Shutdown");
  EXPECT_EQ(reqs[0]["json"]["host"], 42);
  EXPECT_EQ(reqs[0]["json"]["message"], std::string("qz-es-query 1.9.124 stopped: signal received (") + c.name + ")");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownHandler,
                         ::testing::Values(Case{SIGTERM, "terminated", false, 5500, "[event:sent]"},
                                           Case{SIGHUP, "hangup", false, 5500, "[event:sent]"},
                                           // The API holds its answer past the (shortened) wait.
                                           Case{SIGINT, "interrupt", true, 300, "[event:timeout]"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::health
