#include "sys/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/subprocess.h"

namespace qz::sys {
namespace {

const std::string kProbe = QZ_BINARY_DIR "/tests/sys/qz_lock_probe";

TEST(ProcessLockTest, SecondProcessWithTheSameNameFails) {
  const qz::testing::TempDir tmp;
  const std::filesystem::path base = tmp.path();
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
}

TEST(ProcessLockTest, UncreatableDirectoryIsAnError) {
  const qz::testing::TempDir tmp;
  const std::filesystem::path file = tmp / "file";
  std::ofstream(file) << "x";
  std::string dir = (file / "sub").string();
  EXPECT_EQ(MakeLockDirectory(dir).text(), "error creating locking directory (" + dir + "): Not a directory");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// What another user could have put in the lock's place is refused as an error of its own (not
// "held elsewhere"), and no file is made where a link points.
TEST(ProcessLockTest, PlantedLinksAndOpenDirectoriesAreRefused) {
  const qz::testing::TempDir tmp;
  const std::filesystem::path base = tmp.path();
  std::string dir = (base / "lock").string(), victim = (base / "victim").string();
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(victim, dir + "/qz-es-query_42");
  testing::Subprocess linked({kProbe, dir, "qz-es-query_42"});
  EXPECT_EQ(linked.exitCode(), 6);
  EXPECT_EQ(linked.readStderr(), "open " + dir + "/qz-es-query_42: is a symbolic link, refused\n");
  EXPECT_FALSE(std::filesystem::exists(victim));

  ::chmod(dir.c_str(), 0777);
  testing::Subprocess open({kProbe, dir, "qz-es-query_43"});
  EXPECT_EQ(open.exitCode(), 6);
  EXPECT_EQ(open.readStderr(), "unsafe locking directory: " + dir + " is writable by every user (mode 0777)\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/qz-es-query_43"));
}

}  // namespace
}  // namespace qz::sys
