// Settings the start-up checks derive from options.
#include "agent/startup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/procs.h"
#include "tcp/worker_pool.h"

namespace qz::agent {
namespace {

TEST(StartupTest, ScalingFactorFollowsTheSubsamplingExponent) {
  struct Case {
    bool scaling;
    uint64_t exponent;
    uint64_t factor;
  } cases[] = {{true, 0, 1},  {true, 3, 8},  {true, 63, uint64_t{1} << 63}, {true, 64, 0}, {true, 200, 0},
               {false, 3, 1}, {false, 64, 1}};
  for (const auto& c : cases) EXPECT_EQ(ScalingFactor(c.scaling, c.exponent), c.factor) << c.exponent;
}

// In a child process, so that the limit set does not outlive the test. Returns the processors the
// child may run on, the parallelism limit and the async worker count after LimitProcessors(n).
struct Limits {
  int processors = 0;
  unsigned maxProcs = 0;
  unsigned workers = 0;
};
Limits LimitsAfter(int64_t n) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    LimitProcessors(n);
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    Limits l{CPU_COUNT(&set), runtime::MaxProcs(), tcp::WorkerPool::DefaultWorkers()};
    _exit(write(fds[1], &l, sizeof l) == sizeof l ? 0 : 1);
  }
  close(fds[1]);
  Limits l;
  EXPECT_EQ(read(fds[0], &l, sizeof l), ssize_t(sizeof l));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return l;
}

TEST(StartupTest, NumProcsBoundsTheWorkersWithoutPinning) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int available = CPU_COUNT(&set);
  struct Case {
    int64_t numProcs;
    unsigned maxProcs;
  } cases[] = {{1, 1}, {0, unsigned(available)}, {-3, unsigned(available)}, {available + 5, unsigned(available)}};
  for (const auto& c : cases) {
    Limits l = LimitsAfter(c.numProcs);
    EXPECT_EQ(l.processors, available) << c.numProcs;  // every processor stays open to every thread
    EXPECT_EQ(l.maxProcs, c.maxProcs) << c.numProcs;
    EXPECT_EQ(l.workers, std::min(c.maxProcs, 8u)) << c.numProcs;
  }
}

}  // namespace
}  // namespace qz::agent
