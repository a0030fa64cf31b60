#include "sys/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "subprocess.h"

namespace qz::sys {
namespace {

const std::string kProbe = QZ_BINARY_DIR "/tests/sys/qz_lock_probe";

TEST(ProcessLockTest, SecondProcessWithTheSameNameFails) {
  auto base = std::filesystem::temp_directory_path() / ("qz_lock_" + std::to_string(getpid()));
  std::string dir = (base / "nested" / "lock").string();
  testing::Subprocess first({kProbe, dir, "qz-es-query_42"});
  ASSERT_EQ(first.readLine(), "locked");

  struct stat st {};
  ASSERT_EQ(stat((dir + "/qz-es-query_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  testing::Subprocess second({kProbe, dir, "qz-es-query_42"});
  EXPECT_EQ(second.exitCode(), 5);
  EXPECT_EQ(second.readStderr(), "Resource temporarily unavailable\n");

  // Another host id is another lock.
  testing::Subprocess other({kProbe, dir, "qz-es-query_43"});
  EXPECT_EQ(other.readLine(), "locked");
  other.closeStdin();
  EXPECT_EQ(other.exitCode(), 0);

  // The lock ends with its process; the file stays.
  first.closeStdin();
  EXPECT_EQ(first.exitCode(), 0);
  testing::Subprocess third({kProbe, dir, "qz-es-query_42"});
  EXPECT_EQ(third.readLine(), "locked");
  third.closeStdin();
  EXPECT_EQ(third.exitCode(), 0);
  std::filesystem::remove_all(base);
}

TEST(ProcessLockTest, UncreatableDirectoryIsFatal) {
  auto file = std::filesystem::temp_directory_path() / ("qz_lockfile_" + std::to_string(getpid()));
  std::ofstream(file) << "x";
  std::string dir = (file / "sub").string();
  testing::Subprocess probe({kProbe, dir, "qz-es-query_1"});
  EXPECT_EQ(probe.exitCode(), 1);
  EXPECT_NE(probe.readStderr().find("error creating locking directory (" + dir + "): Not a directory"),
            std::string::npos);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qz::sys
