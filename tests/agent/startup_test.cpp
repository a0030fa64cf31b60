// Settings the start-up checks derive from options.
#include "agent/startup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::agent {
namespace {

TEST(StartupTest, ScalingFactorFollowsTheSubsamplingExponent) {
  struct Case {
    bool scaling;
    uint64_t exponent;
    uint64_t factor;
  } cases[] = {{true, 0, 1}, {true, 3, 8}, {true, 63, uint64_t{1} << 63}, {true, 64, 0}, {true, 200, 0},
               {false, 3, 1}, {false, 64, 1}};
  for (const auto& c : cases) EXPECT_EQ(ScalingFactor(c.scaling, c.exponent), c.factor) << c.exponent;
}

// In a child process, so that the test's own threads keep their processors.
int ProcessorsAfterLimit(int64_t n) {
  pid_t pid = fork();
  if (pid == 0) {
    LimitProcessors(n);
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    _exit(CPU_COUNT(&set));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

TEST(StartupTest, NumProcsLimitsTheProcessorsTheAgentRunsOn) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int available = CPU_COUNT(&set);
  EXPECT_EQ(ProcessorsAfterLimit(1), 1);
  EXPECT_EQ(ProcessorsAfterLimit(0), available);  // below 1: as it was
  EXPECT_EQ(ProcessorsAfterLimit(available + 5), available);
}

}  // namespace
}  // namespace qz::agent
