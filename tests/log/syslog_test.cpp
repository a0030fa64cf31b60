// Sends log lines to a real syslog daemon: Debian's rsyslogd, started here on /dev/log with a
// private configuration that writes every message to a file in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace qz::log {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";
constexpr const char* kDevLog = "/dev/log";
constexpr const char* kTag = "qz-es-query_42";

bool Exists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test runs its own rsyslogd on " << kDevLog;
    if (::access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << kRsyslogd << " is not installed (Debian package rsyslog)";
    // Runs of this test in other build trees would fight over /dev/log: take turns, by a lock on
    // the daemon's program, a file every run finds and none has to make (or leave behind).
    lockFd_ = ::open(kRsyslogd, O_RDONLY | O_CLOEXEC);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) GTEST_SKIP() << "cannot lock " << kRsyslogd;
    if (Exists(kDevLog))
      GTEST_SKIP() << kDevLog << " already exists: a syslog daemon of this machine owns it, and this test "
                   << "does not take it over";
  }
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
      ::unlink(kDevLog);  // ours: it did not exist before the daemon made it
    }
    if (lockFd_ >= 0) ::close(lockFd_);
  }
  // Starts rsyslogd; false when it did not come up.
  bool StartDaemon() {
    std::string conf = dir_ / "rsyslog.conf";
    WriteFile(conf, "global(workDirectory=\"" + dir_.path() +
                        "\")\n"
                        "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"" +
                        kDevLog +
                        "\")\n"
                        "template(name=\"qz\" type=\"string\" "
                        "string=\"%syslogfacility% %syslogseverity% %syslogtag%%msg%\\n\")\n"
                        "if $programname == \"" +
                        kTag + "\" then action(type=\"omfile\" file=\"" + out_ + "\" template=\"qz\")\n");
    std::string pidFile = dir_ / "rsyslogd.pid";
    const char* argv[] = {kRsyslogd, "-n", "-f", conf.c_str(), "-i", pidFile.c_str(), nullptr};
    if (::posix_spawn(&daemon_, kRsyslogd, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      daemon_ = 0;
      return false;
    }
    return static_cast<bool>(WaitUntil([] { return Exists(kDevLog); }));
  }

  int lockFd_ = -1;
  pid_t daemon_ = 0;
  TempDir dir_;
  std::string out_ = dir_ / "messages";
};

TEST_F(SyslogTest, LinesReachTheDaemonWithoutDateAsUserInfo) {
  auto err = UseSyslog(kTag);
  ASSERT_TRUE(err) << "no daemon listens yet";
  EXPECT_EQ(err.text(), "Unix syslog delivery error");

  if (!StartDaemon()) GTEST_SKIP() << "rsyslogd could not be started (no " << kDevLog << " appeared)";
  ASSERT_FALSE(UseSyslog(kTag));
  SetLevel(INFO);
  Printf("hello {}", 1);
  Debugf("not at this level");
  SetLevel(WARN);
  Warnln("short", "tag");
  Printf("not at this level either");

  const std::string pid = std::to_string(::getpid());
  const std::string want = "1 6 qz-es-query_42[" + pid + "]: [INFO] pid[" + pid +
                           "] hello 1\n"
                           "1 6 qz-es-query_42[" +
                           pid + "]: [WARN] short tag\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out_).size() >= want.size(); }));
  EXPECT_EQ(ReadFile(out_), want);
}

}  // namespace
}  // namespace qz::log
