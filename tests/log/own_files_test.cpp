// The agent's own files and directories: links, FIFOs and directories that other users can change
// are refused, and nothing is created or followed on the way.
#include "log/own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "log/log_file_writer.h"
#include "log/query_log.h"
#include "support/files.h"

namespace qz::log {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(OwnFilesTest, ARegularFileOpensAndIsCreatedWithItsMode) {
  TempDir dir;
  ::umask(022);
  auto opened = OpenOwnFile(dir / "new.log", O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_TRUE(opened) << opened.error().text();
  int fd = *opened;
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // a regular file is read and written plainly
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

// What another user could put at the path: each is refused at once, and nothing is written
// through it.
TEST(OwnFilesTest, LinksFifosAndDirectoriesAtThePathAreRefused) {
  TempDir dir;
  std::string target = dir / "target";
  std::ofstream(target) << "precious";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {{"link", "is a symbolic link"},
               {"dangling", "is a symbolic link"},
               {"fifo", "not a regular file"},
               {"dir", "is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenOwnFile(dir / c.name, O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_FALSE(opened);
    const std::string& err = opened.error().text();
    EXPECT_NE(err.find(dir / c.name), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));  // the dangling link made nothing
  EXPECT_EQ(ReadFile(target), "precious");

  // The log file writer and the query log open their files the same way.
  auto writer = logFileWriter::New(dir / "fifo", Options{});
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().text().find("not a regular file"), std::string::npos) << writer.error().text();
  auto queryLog = QueryLog::Open(dir / "link", 4096);
  ASSERT_FALSE(queryLog);
  EXPECT_NE(queryLog.error().text().find("is a symbolic link"), std::string::npos) << queryLog.error().text();
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST(OwnFilesTest, AFileMovedAsideAndReplacedByALinkIsNotFollowedOnReopen) {
  TempDir dir;
  std::string target = dir / "target", path = dir / "agent.log";
  std::ofstream(target) << "precious";
  auto writer = logFileWriter::New(path, Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_EQ(::rename(path.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto werr = (*writer)->Write("line\n");
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.text().find("is a symbolic link"), std::string::npos) << werr.text();
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST(OwnFilesTest, DirectoriesOthersCanChangeAreRefused) {
  TempDir dir;  // 0700 in /tmp: the sticky /tmp above it is fine
  EXPECT_FALSE(CheckOwnDirectory(dir.path()));
  EXPECT_FALSE(MakeOwnDirectory(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));

  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  auto err = CheckOwnDirectory(dir / "open");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("writable by every user"), std::string::npos) << err.text();
  // Below it, everything is as changeable: without the sticky bit the parent is refused too.
  ASSERT_EQ(::mkdir((dir / "open/sub").c_str(), 0700), 0);
  err = CheckOwnDirectory(dir / "open/sub");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(dir / "open is writable by every user without the sticky bit"), std::string::npos)
      << err.text();
  // With it, as for /tmp, others cannot replace what is ours there.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 01777), 0);
  EXPECT_FALSE(CheckOwnDirectory(dir / "open/sub"));
  // A link to a directory is judged by where it leads.
  ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "to-open").c_str()), 0);
  EXPECT_TRUE(CheckOwnDirectory(dir / "to-open"));
  // A file is no directory.
  std::ofstream(dir / "file") << "x";
  err = CheckOwnDirectory(dir / "file");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is not a directory"), std::string::npos) << err.text();
}

TEST(OwnFilesTest, ADirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto err = MakeOwnDirectory(dir / "theirs");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("belongs to user 65534"), std::string::npos) << err.text();
  err = CheckOwnDirectory(dir / "theirs");
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace qz::log
