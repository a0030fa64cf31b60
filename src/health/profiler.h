#pragma once
// The profiler (option `profiling`, "<type>/<interval>", for example "cpu/30s"): records one
// profile of the agent per interval and sends it to the API (`SendProfile`), until it fails.
//
// What each type records:
// - "cpu": a CPU profile of the whole process over the interval, sampled by gperftools'
//   profiler (SIGPROF), in its binary profile format (readable with pprof).
// - "heap": the live heap, as gperftools' heap profiler writes it (its text "heap profile" format:
//   in-use and allocated bytes and objects by allocation stack). The heap profiler records every
//   allocation once started; it cannot sample at a chosen rate. It needs tcmalloc as the process
//   allocator, so it is only available in the programs that link `qz_health_profiler` without a
//   sanitizer; elsewhere the type is refused with a clear error.
// - "block": per thread, how often it blocked (voluntary context switches), how long it waited
//   off the CPU (blocked or sleeping) and how long it waited for a CPU while runnable, during the
//   interval, from /proc/self/task. Text, one thread a line. Nothing records where (at which
//   lock or call) a thread blocked.
// - "mutex": not available: the agent's locks are standard mutexes, which record no contention;
//   the type is refused with an error.
// - "threadcreate": the threads alive at the end of the interval with their names and start
//   times. Text, one thread a line.
// - "stacks": the stack of every thread at the end of the interval, each taken by the thread
//   itself in a handler of a real-time signal, with symbol names where the program exports them.
//   Text, one frame a line. A thread that blocks the signal, or does not answer within a
//   moment, is listed without a stack.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/chan.h"
#include "runtime/result.h"

namespace qz::api {
class Client;
}

namespace qz::health {

// Runs the profiler described by `specification` until it fails, returning the error. When
// `stop` is given, closing it ends the profiler after the current interval (with no error).
runtime::Error Profile(api::Client& client, uint64_t hostId, std::string_view agentName, std::string_view specification,
                       runtime::Chan<bool>* stop = nullptr);

// The stacks of every thread of the process, as the "stacks" profile holds them.
std::string ThreadStacks();

}  // namespace qz::health
