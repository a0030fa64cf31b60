#include "log/log_file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"

namespace qz::log {
namespace {

using ::testing::ElementsAre;
using testing::ReadFile;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;
using namespace std::chrono_literals;

// 2026-12-15 03:04:05 UTC: backups of this minute are named "<path>.20261215.0304".
constexpr std::chrono::sys_seconds kT0{std::chrono::seconds(1797303845)};

class LogFileWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<logFileWriter> Make(Options opts) {
    auto w = logFileWriter::New(path, opts, [this] { return now; });
    EXPECT_TRUE(w) << w.error().text();
    return w ? std::move(*w) : nullptr;
  }
  TempDir dir;
  std::string path = dir / "agent.log";
  std::chrono::system_clock::time_point now = kT0;
};

TEST_F(LogFileWriterTest, RotatesWhenTheLineWouldPassMaxSize) {
  auto w = Make({.MaxSize = 50});
  EXPECT_FALSE(w->Write(std::string(30, 'a')));
  EXPECT_FALSE(w->Write(std::string(20, 'b')));  // exactly 50: stays
  EXPECT_THAT(dir.Names(), ElementsAre("agent.log"));
  EXPECT_FALSE(w->Write("c\n"));  // 52 > 50: rotate first
  EXPECT_THAT(dir.Names(), ElementsAre("agent.log", "agent.log.20261215.0304"));
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), std::string(30, 'a') + std::string(20, 'b'));
  EXPECT_EQ(ReadFile(path), "c\n");
}

TEST_F(LogFileWriterTest, RotatesAFullSizeLogTenBytesShortOfTheLimit) {
  // log-max-size 50 (MB): a sparse file 10 bytes short of the limit and a line of 20 bytes.
  WriteFile(path, "");
  std::filesystem::resize_file(path, 50000000 - 10);
  auto w = Make({.MaxSize = 50 * 1000000, .MaxBackups = 5});
  EXPECT_FALSE(w->Write("twenty bytes of log\n"));
  EXPECT_EQ(std::filesystem::file_size(path + ".20261215.0304"), 50000000u - 10);
  EXPECT_EQ(ReadFile(path), "twenty bytes of log\n");
}

TEST_F(LogFileWriterTest, RotationsWithinOneMinuteGetIndexes) {
  auto w = Make({.MaxSize = 4});
  for (std::string line : {"l1\n", "l2\n", "l3\n", "l4\n"}) EXPECT_FALSE(w->Write(line));
  EXPECT_THAT(dir.Names(), ElementsAre("agent.log", "agent.log.20261215.0304", "agent.log.20261215.0304.1",
                                       "agent.log.20261215.0304.2"));
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), "l1\n");
  EXPECT_EQ(ReadFile(path + ".20261215.0304.1"), "l2\n");
  EXPECT_EQ(ReadFile(path + ".20261215.0304.2"), "l3\n");
  EXPECT_EQ(ReadFile(path), "l4\n");

  // A writer that starts later in the same minute continues from the newest backup on disk.
  w.reset();
  auto again = Make({.MaxSize = 4});
  EXPECT_FALSE(again->Write("l5\n"));
  EXPECT_TRUE(std::filesystem::exists(path + ".20261215.0304.3"));

  // The next minute starts without a suffix.
  now += 60s;
  EXPECT_FALSE(again->Write("l6\n"));
  EXPECT_EQ(ReadFile(path + ".20261215.0305"), "l5\n");
  EXPECT_EQ(ReadFile(path), "l6\n");
}

TEST_F(LogFileWriterTest, PrunesToMaxBackupsAndLeavesForeignNamesAlone) {
  for (std::string ts : {"20261210.0000", "20261211.0000", "20261211.0000.1", "20261212.0000", "20261213.0000"})
    WriteFile(path + "." + ts, ts);
  // Not backups of ours: a third part that is not a number, a short stamp, another log.
  for (std::string other : {"agent.log.20261201.0000.gz", "agent.log.2026121.00000", "other.log.20261201.0000"})
    WriteFile(dir / other, "keep");
  WriteFile(path, "current\n");

  auto w = Make({.MaxSize = 10, .MaxBackups = 5});
  EXPECT_FALSE(w->Write("next line\n"));
  EXPECT_THAT(dir.Names(),
              UnorderedElementsAre("agent.log", "agent.log.20261211.0000", "agent.log.20261211.0000.1",
                                   "agent.log.20261212.0000", "agent.log.20261213.0000", "agent.log.20261215.0304",
                                   "agent.log.20261201.0000.gz", "agent.log.2026121.00000", "other.log.20261201.0000"));
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), "current\n");

  std::vector<std::string> listed;
  for (const backupInfo& b : logFileWriter::ListBackups(path))
    listed.push_back(b.index == 0 ? b.ts : b.ts + "." + std::to_string(b.index));
  EXPECT_THAT(listed,
              ElementsAre("20261215.0304", "20261213.0000", "20261212.0000", "20261211.0000.1", "20261211.0000"));
}

TEST_F(LogFileWriterTest, MaxBackupsZeroKeepsEveryBackup) {
  for (int i = 0; i < 7; ++i) WriteFile(path + ".2026121" + std::to_string(i) + ".0000", "old");
  auto w = Make({.MaxSize = 3});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w->Write("ab\n"));
  EXPECT_EQ(logFileWriter::ListBackups(path).size(), 9u);
}

TEST_F(LogFileWriterTest, MaxSizeZeroNeverRotates) {
  auto w = Make({.MaxSize = 0, .MaxBackups = 1});
  std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(w->Write(line));
  EXPECT_THAT(dir.Names(), ElementsAre("agent.log"));
  EXPECT_EQ(std::filesystem::file_size(path), 100000u);
}

TEST_F(LogFileWriterTest, LineLongerThanMaxSizeDoesNotRotateAnEmptyFile) {
  auto w = Make({.MaxSize = 10, .MaxBackups = 2});
  EXPECT_FALSE(w->Write(std::string(30, 'x')));
  EXPECT_THAT(dir.Names(), ElementsAre("agent.log"));
  EXPECT_FALSE(w->Write(std::string(30, 'y')));
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), std::string(30, 'x'));
  EXPECT_EQ(ReadFile(path), std::string(30, 'y'));
}

TEST_F(LogFileWriterTest, NeverRenamesOverAnExistingBackup) {
  // The clock went back: the newest backup is of a later minute and one of this minute exists.
  WriteFile(path + ".20261215.0310", "later");
  WriteFile(path + ".20261215.0304", "same minute");
  WriteFile(path, "current\n");
  auto w = Make({.MaxSize = 10});
  EXPECT_FALSE(w->Write("next line\n"));
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), "same minute");
  EXPECT_EQ(ReadFile(path + ".20261215.0304.1"), "current\n");
  EXPECT_EQ(ReadFile(path + ".20261215.0310"), "later");
}

TEST_F(LogFileWriterTest, ReopensThePathAfterAnOutsideMoveOrDelete) {
  auto w = Make({});
  EXPECT_FALSE(w->Write("one\n"));
  std::filesystem::rename(path, path + ".moved");
  EXPECT_FALSE(w->Write("two\n"));
  EXPECT_EQ(ReadFile(path + ".moved"), "one\n");
  EXPECT_EQ(ReadFile(path), "two\n");

  std::filesystem::remove(path);
  EXPECT_FALSE(w->Write("three\n"));
  EXPECT_EQ(ReadFile(path), "three\n");
}

TEST_F(LogFileWriterTest, CreatesTheFileOwnerReadWriteGroupRead) {
  mode_t old = ::umask(022);
  auto w = Make({});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileWriterTest, AppendsToAnExistingFile) {
  WriteFile(path, "before\n");
  auto w = Make({});
  EXPECT_FALSE(w->Write("after\n"));
  EXPECT_EQ(ReadFile(path), "before\nafter\n");
}

TEST_F(LogFileWriterTest, OpenErrorsAreReturned) {
  auto w = logFileWriter::New(dir / "missing/agent.log", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "open " + (dir / "missing/agent.log") + ": no such file or directory");
}

TEST_F(LogFileWriterTest, LaterOpenFailuresFailTheWriteAndTheNextWriteRetries) {
  std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  auto made = logFileWriter::New(sub + "/agent.log", {});
  ASSERT_TRUE(made);
  auto& w = *made;
  std::filesystem::remove_all(sub);
  auto failed = w->Write("lost\n");
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.text(), ::testing::StartsWith("open " + sub + "/agent.log: "));
  std::filesystem::create_directory(sub);
  EXPECT_FALSE(w->Write("kept\n"));
  EXPECT_EQ(ReadFile(sub + "/agent.log"), "kept\n");
}

TEST_F(LogFileWriterTest, CloseWithoutAnOpenFileIsInvalid) {
  auto w = Make({});
  EXPECT_FALSE(w->Close());
  auto err = w->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid argument");
  EXPECT_FALSE(w->Write("reopened\n"));  // a write opens the path again
  EXPECT_EQ(ReadFile(path), "reopened\n");
}

TEST_F(LogFileWriterTest, CapturedStandardDescriptorsFollowTheCurrentFile) {
  std::fflush(nullptr);
  int savedErr = ::dup(STDERR_FILENO), savedOut = ::dup(STDOUT_FILENO);
  {
    auto w = Make({.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true});
    std::fprintf(stderr, "to stderr\n");
    std::printf("to stdout\n");
    std::fflush(stdout);
    EXPECT_FALSE(w->Write("line 1 of the log\n"));  // rotates: the captures move to the new file
    std::fprintf(stderr, "after\n");
  }
  ::dup2(savedErr, STDERR_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedErr);
  ::close(savedOut);
  EXPECT_EQ(ReadFile(path + ".20261215.0304"), "to stderr\nto stdout\n");
  EXPECT_EQ(ReadFile(path), "line 1 of the log\nafter\n");
}

}  // namespace
}  // namespace qz::log
