#include "sys/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace qz::sys {
namespace {

TEST(PrivilegesTest, CapEffLineDecidesRawSocketCapability) {
  struct Case {
    const char* name;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"net_raw", "Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n", true},
      {"net_bind_only", "CapEff:\t0000000000001000\n", false},
      {"full set", "CapEff:\t000001ffffffffff\n", true},
      {"undecodable then good", "CapEff:\tzz\nCapEff:\t0000000000002000\n", true},
      {"odd length", "CapEff:\t000000000002000\n", false},
      {"one byte", "CapEff:\t20\n", false},
      {"two bytes", "CapEff:  2000  \n", true},
      {"no line", "Name:\tx\n", false},
  };
  const qz::testing::TempDir dir;
  const std::string path = dir / "status";
  for (const auto& c : cases) {
    qz::testing::WriteFile(path, c.body);
    EXPECT_EQ(StatusGrantsRawSockets(path), c.want) << c.name;
  }
  EXPECT_FALSE(StatusGrantsRawSockets("/nonexistent/status"));
}

// Runs `body` in a child process that has become an unprivileged user, keeping only the
// capabilities in `keep`; returns the child's exit status.
int asUnprivilegedChild(uint64_t keep, int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (keep) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    if (keep) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      data[0].effective = data[0].permitted = uint32_t(keep);
      if (syscall(SYS_capset, &hdr, data) != 0) _exit(101);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PrivilegesTest, RealProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to compare root and unprivileged processes";
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  EXPECT_TRUE(CurrentProcessHasPrivileges(1));
  EXPECT_TRUE(CurrentProcessHasPrivileges(2));

  // Bit 0: level 0, bit 1: level 1, bit 2: level 2.
  auto levels = [] {
    return int(CurrentProcessHasPrivileges(0)) | int(CurrentProcessHasPrivileges(1)) << 1 |
           int(CurrentProcessHasPrivileges(2)) << 2;
  };
  EXPECT_EQ(asUnprivilegedChild(0, levels), 0b001);
  EXPECT_EQ(asUnprivilegedChild(uint64_t(1) << CAP_NET_RAW, levels), 0b101);
}

}  // namespace
}  // namespace qz::sys
