#include "sys/container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/subprocess.h"

namespace qz::sys {
namespace {

using namespace std::string_literals;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

TEST(ContainerTest, NameFromEnviron) {
  struct Case {
    std::string environ, want, reasons;
  };
  const Case cases[] = {
      {"PATH=/bin\0HOSTNAME=0123456789AB\0"s, "HN=0123456789ab", ""},
      {"HOSTNAME= 0123456789ab \0HOSTNAME=ffffffffffff\0"s, "HN=0123456789ab", ""},
      {"HOSTNAME=web-1\0"s, "", "invalid environ.HOSTNAME web-1"},
      {"HOSTNAME=0123456789abc\0"s, "", "invalid environ.HOSTNAME 0123456789abc"},
      {"HOSTNAME=\0"s, "", "invalid environ.HOSTNAME "},
      {"PATH=/bin\0XHOSTNAME=0123456789ab\0"s, "", "environ.HOSTNAME not found "},
      {""s, "", "environ.HOSTNAME not found "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reasons;
    EXPECT_EQ(containerNameFromEnviron(c.environ, reasons), c.want) << c.environ;
    EXPECT_EQ(join(reasons), c.reasons) << c.environ;
  }
}

TEST(ContainerTest, NameFromCgroup) {
  const std::string id64 = "0123456789ABcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string cgroup, want, reasons;
  };
  const Case cases[] = {
      {"5:cpu:/\n4:devices:/docker/" + id64 + "\n", "HN=0123456789ab", ""},
      {"4:devices:/docker/abc\n", "", "docker id expected len 64: abc; /lxc/ not found"},
      {"4:devices:/docker/" + std::string(63, 'a') + "g\n", "",
       "docker id invalid hex: " + std::string(63, 'a') + "g; /lxc/ not found"},
      {"x:devices:/docker/" + id64 + "\n", "", "docker parse LN; /lxc/ not found"},
      {"0:devices:/docker/" + id64 + "\n", "", "docker parse LN; /lxc/ not found"},
      {"4:devices:/docker/" + id64, "", "docker parse EOL; /lxc/ not found"},
      {"4:devices:/lxc/db1/system.slice/foo\n", "LX=db1", "/docker/ not found"},
      {"4:devices:/lxc/ db1 /system.slice/foo\n", "LX=db1", "/docker/ not found"},
      {"4:devices:/lxc/localhost/system.slice/foo\n", "",
       "/docker/ not found; lxc invalid id: localhost suffix: /system.slice/foo"},
      {"4:devices:/lxc/IP6-LOOPBACK/system.slice/foo\n", "",
       "/docker/ not found; lxc invalid id: IP6-LOOPBACK suffix: /system.slice/foo"},
      {"4:devices:/lxc/a=b/system.slice/foo\n", "",
       "/docker/ not found; lxc invalid id: a=b suffix: /system.slice/foo"},
      {"4:devices:/lxc/db1\n", "", "/docker/ not found; lxc parse no '/' suffix: db1"},
      {"4:devices:/lxc/db1/other/foo\n", "", "/docker/ not found; lxc invalid suffix: /other/foo"},
      {"4:devices:/lxc/db1/system.slice/foo", "", "/docker/ not found; lxc parse EOL"},
      {"5:devices:/\n0::/\n", "", "/docker/ not found; /lxc/ not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reasons;
    EXPECT_EQ(containerNameFromCgroup(c.cgroup, reasons), c.want) << c.cgroup;
    EXPECT_EQ(join(reasons), c.reasons) << c.cgroup;
  }
}

TEST(ContainerTest, RealProcessFallsBackToItsCgroup) {
  EXPECT_EQ(getContainerName(1, false).error().text(), "no NS support");

  testing::Subprocess child({"/usr/bin/env", "HOSTNAME=web-1", "/bin/sleep", "30"});
  ASSERT_TRUE(child.started());
  // env replaces itself by sleep: wait until the environment shows the variable.
  std::string procDir = "/proc/" + std::to_string(child.pid()) + "/";
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(procDir + "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.rfind("/bin/sleep", 0) == 0) break;
    usleep(10000);
  }
  auto name = getContainerName(child.pid(), true);
  std::ifstream in(procDir + "cgroup");
  std::string cgroup((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> reasons;
  std::string fromCgroup = containerNameFromCgroup(cgroup, reasons);
  if (fromCgroup.empty()) {
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().text(), "invalid environ.HOSTNAME web-1; " + join(reasons));
  } else {  // the test itself runs in a container
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, fromCgroup);
  }
}

}  // namespace
}  // namespace qz::sys
