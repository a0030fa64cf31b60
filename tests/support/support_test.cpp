// The shared test helpers: what the rest of the suite relies on when it sets up, waits and cleans
// up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/output_capture.h"
#include "support/wait.h"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) ::unsetenv(name_);
    else ::setenv(name_, old_.c_str(), 1);
  }

 private:
  const char* name_;
  std::string old_;
};

// Whatever a test leaves in its folder, the folder goes with the object.
TEST(TempDirTest, RemovesEverythingItHolds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> fill;
  };
  const Case cases[] = {
      {"empty", [](const std::string&) {}},
      {"a file", [](const std::string& d) { WriteFile(d + "/f", "x"); }},
      {"nested folders with files",
       [](const std::string& d) {
         fs::create_directories(d + "/a/b/c");
         WriteFile(d + "/a/b/c/f", "x");
         WriteFile(d + "/a/g", "y");
       }},
      {"a read-only folder with a file",
       [](const std::string& d) {
         fs::create_directories(d + "/ro");
         WriteFile(d + "/ro/f", "x");
         ::chmod((d + "/ro").c_str(), 0500);
       }},
      {"a folder that cannot be searched",
       [](const std::string& d) {
         fs::create_directories(d + "/closed/inner");
         WriteFile(d + "/closed/inner/f", "x");
         ::chmod((d + "/closed/inner").c_str(), 0);
         ::chmod((d + "/closed").c_str(), 0);
       }},
      {"a link to outside, which stays",
       [](const std::string& d) { fs::create_symlink(QZ_SOURCE_DIR "/tests/support", d + "/link"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    {
      TempDir dir;
      path = dir.path();
      ASSERT_TRUE(fs::is_directory(path));
      c.fill(path);
    }
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(fs::is_directory(QZ_SOURCE_DIR "/tests/support"));
}

TEST(TempDirTest, LivesInTheTemporaryDirectoryOfTheEnvironment) {
  TempDir parent;
  {
    ScopedEnv tmp("TMPDIR", parent.path());
    TempDir dir;
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path(parent.path()));
    EXPECT_EQ(dir / "x", dir.path() + "/x");
    WriteFile(dir / "b", "");
    WriteFile(dir / "a", "");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_TRUE(parent.Names().empty());
}

// A forked child that ends normally (running destructors) leaves the folder to the test.
TEST(TempDirTest, OnlyTheMakingProcessRemovesIt) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  std::fflush(nullptr);  // the child's exit flushes its copy of the buffers
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    { TempDir copy(std::move(dir)); }
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::exists(dir / "f"));
}

TEST(OutputCaptureTest, TakesWhatIsWrittenToTheDescriptorAndPutsItBack) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    {
      OutputCapture capture(fd);
      std::fputs("through stdio\n", stream);  // perhaps still buffered: reading flushes it
      EXPECT_EQ(capture.Text(), "through stdio\n");
      ASSERT_EQ(::write(fd, "raw\n", 4), 4);
      ASSERT_EQ(::write(fd, "raw\n", 4), 4);
      EXPECT_EQ(capture.Count("raw\n"), 2u);
      EXPECT_EQ(capture.Take(), "through stdio\nraw\nraw\n");
      struct stat restored {};
      ASSERT_EQ(::fstat(fd, &restored), 0);
      EXPECT_EQ(restored.st_ino, before.st_ino);
      EXPECT_EQ(restored.st_dev, before.st_dev);
    }
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST(OutputCaptureTest, WaitsForWhatAnotherThreadWrites) {
  OutputCapture capture;
  std::thread writer([] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);
      std::fputs("tick\n", stderr);
    }
  });
  EXPECT_TRUE(capture.WaitFor("tick", 3));
  writer.join();
  auto missing = capture.WaitFor("tock", 1, 20ms);
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("\"tock\" was written 0 times, not 1"), std::string::npos)
      << missing.message();
}

TEST(WaitUntilTest, HoldsOnceTheConditionDoesAndSaysWhenItNeverDid) {
  std::atomic<int> calls{0};
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 4; }));
  EXPECT_EQ(calls.load(), 4);

  calls = 0;
  auto never = WaitUntil([&] { return ++calls < 0; }, 30ms);
  EXPECT_FALSE(never);
  EXPECT_GE(calls.load(), 2);  // asked at the start and once more at the deadline
  EXPECT_STREQ(never.message(), "the condition was still false after 30 ms");
}

}  // namespace
}  // namespace qz::testing
