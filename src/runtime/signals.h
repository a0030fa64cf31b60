#pragma once
// The process-wide signal queue: hang-up, interrupt and terminate signals (and interrupts the
// agent sends itself) delivered one at a time to a handler running on the task that set it up;
// and the supervisor marker.
#include <signal.h>

#include <functional>
#include <string>

namespace qz::runtime {

// Sets up the signal queue (capacity 1) and has SIGHUP, SIGINT and SIGTERM delivered into it,
// then calls `handler` on the calling task for every signal received; does not return while the
// queue is open. May be called once per process: a second call panics with
// "HandleStandardSignals called twice".
void HandleStandardSignals(const std::function<void(int signal)>& handler);

// SIGHUP, SIGINT and SIGTERM, the signals the queue takes. Tasks start with them blocked (see
// task.h), so that the kernel hands them to a thread outside the tasks.
sigset_t StandardSignals();

// Ignores SIGPIPE for the whole process, so that writing to a peer or pipe that has gone ends
// that write with EPIPE instead of ending the process. The entry calls it first thing.
void IgnoreBrokenPipes();

// Puts SIGINT into the signal queue without waiting; false when the queue is full or not set up.
bool SelfInterrupt();

// "hangup", "interrupt", "terminated" (the three signals taken), else "signal <n>".
std::string SignalName(int signal);

// Whether "__QZ_SUPERVISOR" is set to a non-empty value (a supervisor started this process). The
// first call logs the answer at debug level.
bool IsSupervisorChild();

}  // namespace qz::runtime
