#include "runtime/procs.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qz::runtime {
namespace {

std::atomic<unsigned> maxProcs{0};

unsigned allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void SetMaxProcs(unsigned n) { maxProcs.store(n); }

unsigned MaxProcs() {
  const unsigned allowed = allowedProcessors();
  const unsigned n = maxProcs.load();
  return n == 0 ? allowed : std::min(n, allowed);
}

}  // namespace qz::runtime
