#include "sys/readlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"

namespace qz::sys {
namespace {

TEST(ReadlinkTest, ReadsLongTargetsWholeAndNamesFailures) {
  const qz::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  for (size_t len : {1, 127, 128, 300, 1000}) {
    std::string target = "/" + std::string(len - 1, 'x');
    auto link = dir / ("l" + std::to_string(len));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto got = Readlink(link);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, target);
  }
  auto missing = Readlink((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "readlink " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace qz::sys
