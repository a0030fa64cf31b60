#pragma once
// Network namespaces: finding the one process whose container name and listening sockets match a
// container-qualified binding, joining its network namespace, and watching it. Joining only
// checks that the namespace can be entered and keeps it open: every thread, the joining one too,
// stays in the agent's own namespace, so that the API, the aggregator and the metrics agent are
// dialled from there. Device and capture operations enter the joined namespace for their own
// duration with SetDefaultNetNamespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/thread_safety.h"
#include "runtime/task.h"
#include "sys/bindings.h"

namespace qz::sys {

// The inode of the network namespace of process `pid` (of /proc/<pid>/ns/net); 0 when unreadable.
uint64_t NetNamespaceInode(int pid);

// Decides namespace support once per process (DecideNamespaceSupport(1)).
uint64_t EnableNamespaces();

// The inode of the host's network namespace, that of process `hostPid`, when the kernel release is
// at least 3.0.0; 0 switches namespace support off. Where only that process's namespace cannot be
// read (a hardened /proc, a sandbox), the agent's own namespace stands for the host's. Logs one
// line whenever support is off or falls back, saying why.
uint64_t DecideNamespaceSupport(int hostPid);

// What the agent does when the process whose namespace it joined disappears.
struct PidWatchdogSettings {
  std::chrono::milliseconds interval{5000};  // between checks
  std::chrono::milliseconds grace{10000};    // from the notice to the exit
  std::function<void()> exit;                // the agent's end of the process (status 0); none: only the notice
};

// The namespace state of the agent: the host namespace (0: support off) and the process whose
// namespace was joined (0: none). Only the first join is recorded and watched.
class NetNamespaces {
 public:
  explicit NetNamespaces(uint64_t hostInode, PidWatchdogSettings watchdog = {});
  ~NetNamespaces();  // stops the watchdog
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  uint64_t HostInode() const { return hostInode_; }
  int JoinedPid() const { return joinedPid_.load(); }

  // The bindings of a process outside the host namespace: its container name and the endpoints
  // of its listening sockets (sorted when `resolve`); nothing for processes in the host
  // namespace, without a container name or without listening sockets.
  std::optional<Bindings> getProcessBindingsNS(int pid, bool quiet, bool resolve) const;

  // Joins the namespace that `bindings` name: the one process (never process 1) whose bindings
  // contain them. Without a namespace it succeeds while no namespace has been joined.
  bool SetupNetNamespace(const Bindings& bindings);

  // Moves the calling thread into the joined namespace (nothing when none was joined); returns the
  // release function, which moves it back to where it was.
  std::function<void()> SetDefaultNetNamespace();

 private:
  bool setupNetNamespace(int pid, bool verbose);
  void pidWatchdog(int pid);

  const uint64_t hostInode_;
  PidWatchdogSettings watchdogSettings_;
  std::atomic<int> joinedPid_{0};
  std::atomic<int> joinedFd_{-1};  // kept open so later switches reach the same namespace
  base::Mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  runtime::Task watchdog_;
};

// The agent's namespace state (created on first use with EnableNamespaces() and no exit; the agent
// installs its own before it joins a namespace).
NetNamespaces& ProcessNetNamespaces();
// Replaces the agent's namespace state (tests run the discovery against their own); returns the
// one it replaced, which the caller restores.
NetNamespaces* SetProcessNetNamespaces(NetNamespaces* ns);

// The agent-wide forms of the operations above.
bool SetupNetNamespace(const Bindings& bindings);
std::function<void()> SetDefaultNetNamespace();

}  // namespace qz::sys
