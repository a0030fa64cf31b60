#pragma once
// How many of the agent's threads may do work at the same time (option num-procs). Pools of
// CPU-bound workers size themselves by it; no thread is pinned to a processor, so the scheduler
// keeps them away from a processor busy with interrupts. An operator who wants the agent on
// particular processors sets the affinity from outside (CPUAffinity= in the unit, taskset), and
// the agent keeps the mask it was started with.

namespace qz::runtime {

// Sets the limit; 0 leaves it at the processors the affinity mask allows.
void SetMaxProcs(unsigned n);
// The limit, never above the processors the affinity mask allows (at least 1).
unsigned MaxProcs();

}  // namespace qz::runtime
