#include "agent/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/log.h"
#include "runtime/panic.h"

namespace qz::agent {
namespace {

using runtime::Panic;

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FatallnEndsWithItsCodeEvenWhenNothingIsWritten) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalln(4, "bad proxy:", "socks9://x");
      },
      ::testing::ExitedWithCode(4), "^$");
}

TEST_F(FatalDeathTest, TheFatalLineAlwaysCarriesTheProcessId) {
  // Below INFO ordinary lines drop the process id; this one keeps it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);
        Fatalf(3, "api-token flag {}", "required.");
      },
      ::testing::ExitedWithCode(3), "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.\n");
}

TEST_F(FatalDeathTest, CatchPanicWritesThePanicAndEndsWith125) {
  EXPECT_EXIT(CatchPanic([] { throw Panic("boom in registration"); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom in registration .*");
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("plain exception"); }), ::testing::ExitedWithCode(125),
              "PANIC: plain exception");
}

TEST(CatchPanicTest, WithoutAPanicItDoesNothing) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST_F(FatalDeathTest, TheSafetyTimerEndsAProcessWhoseLogBlocks) {
  // Standard error becomes a full pipe that nobody reads: the fatal line blocks in write(), and
  // only the safety timer can end the process (after about 5 seconds).
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(90);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(p[1], block, sizeof block) > 0) {
        }
        while (write(p[1], block, 1) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        dup2(p[1], STDERR_FILENO);
        Fatalln(6, "this line cannot be written");
      },
      ::testing::ExitedWithCode(6), "");
}

}  // namespace
}  // namespace qz::agent
