#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/output_capture.h"

namespace {
// A value that counts how often it is formatted.
struct Counted {};
int formatted = 0;
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <class Ctx>
  auto format(const Counted&, Ctx& ctx) const {
    ++formatted;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace qz::log {
namespace {

using qz::testing::OutputCapture;
using testing::ReadFile;
using testing::TempDir;

const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
constexpr size_t kStampSize = 20;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseStderr();
    SetLevel(INFO);
  }
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
  }
  // What `call` writes to standard error at `level`, each line's date and time checked and cut.
  static std::string LinesAt(LogLevel level, const std::function<void()>& call) {
    SetLevel(level);
    OutputCapture err(STDERR_FILENO);
    call();
    return WithoutStamps(err.Take());
  }
  static std::string WithoutStamps(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(line.size() >= kStampSize && std::regex_match(line.substr(0, kStampSize), kStamp)) << line;
      out += line.substr(std::min(line.size(), kStampSize)) + "\n";
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    return out;
  }
  const std::string pid = std::to_string(::getpid());
};

struct LineCase {
  const char* name;
  LogLevel level;
  std::function<void()> call;
  std::string expected;  // "PID" stands for the process id
};

TEST_F(LogTest, LineFormatsFollowTheCurrentLevel) {
  const LineCase cases[] = {
      {"PrintfOffAtWarn", WARN, [] { Printf("x {}", 1); }, ""},
      {"WarnfAtWarnHasNoPid", WARN, [] { Warnf("w {}", 2); }, "[WARN] w 2\n"},
      {"WarnfAtInfoHasPid", INFO, [] { Warnf("w {}", 2); }, "[WARN] pid[PID] w 2\n"},
      {"Printf", INFO, [] { Printf("p {} {} {:.2f}", "a", 1.5, 2.0); }, "[INFO] pid[PID] p a 1.5 2.00\n"},
      {"DebugfOffAtInfo", INFO, [] { Debugf("d"); }, ""},
      {"Debugln", DEBUG, [] { Debugln("d", 1, true); }, "[DEBUG] pid[PID] d 1 true\n"},
      {"WritefVerbose", VERBOSE, [] { Writef(VERBOSE, "v"); }, "[VERBOSE] pid[PID] v\n"},
      {"WritefErrorAtError", ERROR, [] { Writef(ERROR, "e {}", 1); }, "[ERROR] e 1\n"},
      {"WritelnAboveLevel", ERROR, [] { Writeln(WARN, "no"); }, ""},
      {"Writeln", INFO, [] { Writeln(WARN, "x", 2); }, "[WARN] pid[PID] x 2\n"},
      {"Println", INFO, [] { Println("a", 1, std::string("b"), 'c'); }, "[INFO] pid[PID] a 1 b c\n"},
      {"PrintlnEmpty", INFO, [] { Println(); }, "[INFO] pid[PID] \n"},
      {"Warnln", WARN, [] { Warnln("x", -3); }, "[WARN] x -3\n"},
      {"WarnJoinsTextsWithoutSpaces", WARN, [] { Warn("a", 1, 2, "b", std::string("c"), 3, 4.5); },
       "[WARN] a1 2bc3 4.5\n"},
      {"DisabledWritesNothing", DISABLED,
       [] {
         Warnf("w");
         Writef(FATAL, "f");
       },
       ""},
      {"LoggerForwards", INFO,
       [] {
         Logger{}.Printf("p {}", 1);
         Logger{}.Warnf("w {}", 2);
       },
       "[INFO] pid[PID] p 1\n[WARN] pid[PID] w 2\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = std::regex_replace(c.expected, std::regex("PID"), pid);
    EXPECT_EQ(LinesAt(c.level, c.call), expected);
  }
}

TEST_F(LogTest, AMessageEndingInANewlineGetsNoSecondOne) {
  OutputCapture err(STDERR_FILENO);
  Printf("two\nlines\n");
  std::string text = err.Take();
  EXPECT_EQ(text.substr(kStampSize), "[INFO] pid[" + pid + "] two\nlines\n");
}

TEST_F(LogTest, SourceLevelNamesTheCallingFileAndLine) {
  const int line = __LINE__ + 2;
  std::string text = LinesAt(SOURCE, [] {
    Printf("p");
    Println("ln", 1);
    Writeln(WARN, "w");
    Warn("plain");
    Logger{}.Warnf("logger");
    Debugf("d");
    Writef(SOURCE, "level 7 itself is off: it works as 6");
  });
  auto at = [&](int l) { return "log_test.cpp:" + std::to_string(l) + ": "; };
  EXPECT_EQ(text, at(line) + "[INFO] pid[" + pid + "] p\n" +               //
                      at(line + 1) + "[INFO] pid[" + pid + "] ln 1\n" +    //
                      at(line + 2) + "[WARN] pid[" + pid + "] w\n" +       //
                      at(line + 3) + "[WARN] pid[" + pid + "] plain\n" +   //
                      at(line + 4) + "[WARN] pid[" + pid + "] logger\n" +  //
                      at(line + 5) + "[DEBUG] pid[" + pid + "] d\n");
  // Any other level turns the source off again.
  EXPECT_EQ(LinesAt(DEBUG, [] { Printf("p"); }), "[INFO] pid[" + pid + "] p\n");
}

TEST_F(LogTest, SetLevelClamps) {
  SetLevel(99);
  EXPECT_EQ(GetLevel(), DEBUG);
  EXPECT_TRUE(Enabled(DEBUG));
  EXPECT_FALSE(Enabled(SOURCE));
  SetLevel(-5);
  EXPECT_EQ(GetLevel(), DISABLED);
  EXPECT_FALSE(Enabled(FATAL));
  EXPECT_EQ(LevelName(DISABLED), "DISABLED");
  EXPECT_EQ(LevelName(SOURCE), "SOURCE");
  EXPECT_EQ(LevelName(8), "8");
}

TEST_F(LogTest, LinesBelowTheLevelFormatNothing) {
  formatted = 0;
  std::string text = LinesAt(INFO, [] {
    Debugf("{}", Counted{});
    Debugln(Counted{}, Counted{});
    Writef(VERBOSE, "{}", Counted{});
    Writeln(DEBUG, Counted{});
    Logger{}.Debugf("{}", Counted{});
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(LinesAt(DEBUG, [] { Debugln("n", Counted{}); }), "[DEBUG] pid[" + pid + "] n 7\n");
  EXPECT_EQ(formatted, 1);
}

TEST_F(LogTest, FatalFormsExitWithStatusOne) {
  const std::string p = "pid\\[[0-9]+\\]";  // the child has a pid of its own
  EXPECT_EXIT((SetLevel(DISABLED), Fatalln("not written")), ::testing::ExitedWithCode(1), ::testing::IsEmpty());
  EXPECT_EXIT((SetLevel(DISABLED), Fatalf("not {}", "written")), ::testing::ExitedWithCode(1), ::testing::IsEmpty());
  EXPECT_EXIT((SetLevel(FATAL), Fatalln("boom", 2)), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("^[0-9/]+ [0-9:]+ \\[FATAL\\] boom 2\n$"));
  EXPECT_EXIT((SetLevel(INFO), Fatalf("bad {}", 3)), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("\\[FATAL\\] " + p + " bad 3\n$"));
}

TEST_F(LogTest, UseLogfileSendsLinesToTheFile) {
  TempDir dir;
  ASSERT_FALSE(UseLogfile(dir / "agent.log", {}));
  OutputCapture err(STDERR_FILENO);
  Printf("to the file {}", 1);
  Warnln("and", "this");
  UseStderr();
  Printf("back on stderr");
  EXPECT_EQ(WithoutStamps(ReadFile(dir / "agent.log")),
            "[INFO] pid[" + pid + "] to the file 1\n[WARN] pid[" + pid + "] and this\n");
  EXPECT_EQ(WithoutStamps(err.Take()), "[INFO] pid[" + pid + "] back on stderr\n");
}

TEST_F(LogTest, UseLogfileErrorKeepsTheOutput) {
  TempDir dir;
  auto err = UseLogfile(dir / "no/such/dir/agent.log", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + (dir / "no/such/dir/agent.log") + ": no such file or directory");
  EXPECT_EQ(LinesAt(INFO, [] { Printf("still here"); }), "[INFO] pid[" + pid + "] still here\n");
}

TEST_F(LogTest, ConcurrentLinesStayWholeAcrossRotations) {
  TempDir dir;
  ASSERT_FALSE(UseLogfile(dir / "agent.log", {.MaxSize = 4000}));
  constexpr int kThreads = 4, kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Printf("thread {} line {} {}", t, i, std::string(size_t(i % 40), '.'));
      });
  }
  UseStderr();
  const std::regex whole(R"(\[INFO\] pid\[\d+\] thread (\d) line (\d+) (\.*))");
  std::set<std::pair<int, int>> seen;
  size_t files = 0;
  for (const std::string& name : dir.Names()) {
    ++files;
    std::istringstream in(WithoutStamps(ReadFile(dir / name)));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << name << ": " << line;
      int i = std::stoi(m[2]);
      EXPECT_EQ(m[3].length(), i % 40);
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), i).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
  EXPECT_GT(files, 2u);
}

TEST(LogFilePath, JoinsTheDirectoryAndTheAgentsName) {
  EXPECT_EQ(LogFilePath("/var/log/lumenor/", "qz-es-query", 42), "/var/log/lumenor/qz-es-query_42.log");
  EXPECT_EQ(LogFilePath("/var/log/lumenor", "qz-es-query", 42), "/var/log/lumenor/qz-es-query_42.log");
  EXPECT_EQ(LogFilePath("logs//old/../", "a", 18446744073709551615u), "logs/a_18446744073709551615.log");
  EXPECT_EQ(LogFilePath("", "a", 1), "a_1.log");
  EXPECT_EQ(SyslogTag("qz-es-query", 42), "qz-es-query_42");
}

}  // namespace
}  // namespace qz::log
