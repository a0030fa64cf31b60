#include "sys/version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace qz::sys {
namespace {

struct GenericCase {
  std::string text, want, err;
};

TEST(VersionTest, NewGenericCutsAndValidates) {
  const GenericCase cases[] = {
      {"5.15.0-91-generic", "5.15.0", ""},
      {"6.1", "6.1.0", ""},
      {"4.19", "4.19.0", ""},
      {"1.2.3.4", "1.2.3", ""},
      {"9999.0.1", "9999.0.1", ""},
      {"3.a", "", "invalid version string '3.'"},
      {"10000.1", "", "invalid version string '10000.1'"},
      {"", "", "invalid version string ''"},
      {"4..1", "", "invalid version string '4..1'"},
      {"x5.1", "", "invalid version string ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewGeneric(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text(), c.err);
    }
  }
}

TEST(VersionTest, PaddedAndCompare) {
  EXPECT_EQ(Padded("1.2.3"), "0001.0002.0003");
  EXPECT_EQ(Padded("1.2.3", 0), "0001.0002.0003");
  EXPECT_EQ(Padded("1.2.3", 2), "01.02.03");
  EXPECT_EQ(Padded("1.2"), "0000.0000.0000");        // not three parts
  EXPECT_EQ(Padded("1.x.3"), "0001.0000.0000");      // a bad part zeroes the rest
  EXPECT_EQ(Padded("1.2.10000"), "0001.0002.0000");  // above 9999

  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {{"3.0.0", "3.0.0", 0},
                        {"2.6.32", "3.0.0", -1},
                        {"10.0.0", "3.0.0", 1},
                        {"3.0.10", "3.0.9", 1},
                        {"garbage", "0.0.0", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionTest, OsReleaseIsTheKernelRelease) {
  auto osRelease = GetOsRelease();
  ASSERT_TRUE(osRelease) << osRelease.error().text();
  const std::string& release = *osRelease;
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(release, u.release);
  EXPECT_TRUE(NewGeneric(release).has_value());
}

}  // namespace
}  // namespace qz::sys
