#include "sys/net_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/text.h"
#include "sys/container.h"
#include "sys/proc_sockets.h"
#include "sys/version.h"

namespace qz::sys {

namespace {

std::string nsPath(int pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

std::atomic<NetNamespaces*> current{nullptr};

// The numeric entries of /proc above 1, in directory order.
std::vector<int> listProcesses() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    int pid = std::atoi(e->d_name);
    if (pid > 1) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// Moves the calling thread into the namespace of `fd`; answers the function that moves it back to
// where it was, or nothing when the thread could not move.
std::function<void()> enter(int fd) {
  int back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (back < 0) return nullptr;
  if (::setns(fd, CLONE_NEWNET) != 0) {
    ::close(back);
    return nullptr;
  }
  return [back] {
    // Going back to a namespace the thread came from only fails when the kernel is out of memory;
    // the thread then stays where it is, as a thread of a process that never left would.
    if (::setns(back, CLONE_NEWNET) != 0) log::Warnln("Cannot leave net namespace:", std::strerror(errno));
    ::close(back);
  };
}

}  // namespace

uint64_t NetNamespaceInode(int pid) {
  struct stat st {};
  if (::stat(nsPath(pid).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

uint64_t DecideNamespaceSupport(int hostPid) {
  constexpr std::string_view off = "network namespace support is off: ";
  auto osRelease = GetOsRelease();
  if (!osRelease) {
    log::Warnf("{}cannot read the kernel release: {}", off, osRelease.error().text());
    return 0;
  }
  const std::string& release = *osRelease;
  auto version = NewGeneric(release);
  if (!version || Compare(*version, "3.0.0") < 0) {
    log::Warnf("{}kernel release {} is not 3.0.0 or later", off, runtime::Quote(release));
    return 0;
  }
  struct stat st {};
  if (::stat(nsPath(hostPid).c_str(), &st) == 0) return st.st_ino;
  const std::string hostError = std::strerror(errno);
  if (::stat("/proc/self/ns/net", &st) != 0) {
    log::Warnf("{}cannot read {} ({}) nor /proc/self/ns/net ({})", off, nsPath(hostPid), hostError,
               std::strerror(errno));
    return 0;
  }
  log::Printf(
      "network namespace support: cannot read {} ({}); the agent's own network namespace "
      "(inode {}) stands for the host's",
      nsPath(hostPid), hostError, st.st_ino);
  return st.st_ino;
}

uint64_t EnableNamespaces() {
  static const uint64_t hostInode = DecideNamespaceSupport(1);
  return hostInode;
}

NetNamespaces::NetNamespaces(uint64_t hostInode, PidWatchdogSettings watchdog)
    : hostInode_(hostInode), watchdogSettings_(std::move(watchdog)) {}

NetNamespaces::~NetNamespaces() {
  {
    base::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  watchdog_.join();
  if (int fd = joinedFd_.exchange(-1); fd >= 0) ::close(fd);
}

std::optional<Bindings> NetNamespaces::getProcessBindingsNS(int pid, bool quiet, bool resolve) const {
  if (hostInode_ == 0) return std::nullopt;
  uint64_t inode = NetNamespaceInode(pid);
  if (inode == 0 || inode == hostInode_) return std::nullopt;
  auto name = getContainerName(pid, true);
  if (!name) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", name.error().text());
    return std::nullopt;
  }
  std::vector<std::string> binds;
  for (const auto& addr : getListenSockets(pid)) {
    std::string text = addr.String();
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, inode, hostInode_, text);
    auto normal = NormaliseEndpoints({text}, resolve);
    if (!normal) {
      if (!quiet) log::Warnf("pid {} error parsing TCP address: {}", pid, text);
      continue;
    }
    binds.insert(binds.end(), normal->begin(), normal->end());
  }
  if (binds.empty()) return std::nullopt;
  if (resolve) std::sort(binds.begin(), binds.end());
  return Bindings{std::move(binds), std::move(*name)};
}

bool NetNamespaces::SetupNetNamespace(const Bindings& bindings) {
  if (bindings.ns.empty()) {
    int joined = JoinedPid();
    if (joined == 0) return true;
    log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return false;
  }
  std::vector<int> matches;
  for (int pid : listProcesses())
    if (Contains(getProcessBindingsNS(pid, true, false), bindings)) matches.push_back(pid);
  if (matches.size() == 1) return setupNetNamespace(matches[0], true);
  if (matches.size() > 1)
    log::Warnf("Bindings {} match {}>1 PIDs: {}", bindings.String(), matches.size(), runtime::FormatList(matches));
  else log::Warnln("SetupNetNamespace cannot match bindings", bindings.String());
  return false;
}

bool NetNamespaces::setupNetNamespace(int pid, bool verbose) {
  int joined = JoinedPid();
  if (joined != 0 && joined != pid) throw runtime::Panic("setupNetNamespace: tried to join a 2nd namespace");
  int fd = ::open(nsPath(pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // The join is tried on the calling thread and undone at once: a thread that stayed there would
  // hand the container's namespace to every thread it starts later, and the API client, the
  // aggregator sender and the metrics link would then dial inside the container. Device and
  // capture operations enter it for their own duration with SetDefaultNetNamespace.
  auto leave = enter(fd);
  if (!leave) {
    log::Warnln("Cannot join net namespace of PID", pid);
    ::close(fd);
    return false;
  }
  leave();
  if (verbose) log::Println("Joined net namespace of PID", pid);
  if (joined != 0) {
    ::close(fd);
    return true;
  }
  joinedFd_.store(fd);
  joinedPid_.store(pid);
  watchdog_ = runtime::Task("pidWatchdog", [this, pid] { pidWatchdog(pid); });
  return true;
}

void NetNamespaces::pidWatchdog(int pid) {
  log::Debugln("pidWatchdog(", pid, ")");
  base::MutexLock lock(stopMu_);
  auto stopped = [this]() REQUIRES(stopMu_) { return stopping_; };
  for (;;) {
    if (lock.WaitFor(stopCv_, watchdogSettings_.interval, stopped)) return;
    if (NetNamespaceInode(pid) != 0) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    if (lock.WaitFor(stopCv_, watchdogSettings_.grace, stopped)) return;
    lock.Unlock();
    if (watchdogSettings_.exit) watchdogSettings_.exit();
    return;
  }
}

std::function<void()> NetNamespaces::SetDefaultNetNamespace() {
  int fd = joinedFd_.load();
  if (JoinedPid() == 0 || fd < 0) return [] {};
  auto release = enter(fd);
  if (!release) {
    log::Warnln("Cannot join net namespace of PID", JoinedPid());
    return [] {};
  }
  return release;
}

NetNamespaces& ProcessNetNamespaces() {
  if (NetNamespaces* ns = current.load()) return *ns;
  // The agent's own state lives as long as the process (its watchdog may outlive main).
  static NetNamespaces* const agentState = new NetNamespaces(EnableNamespaces());
  NetNamespaces* expected = nullptr;
  current.compare_exchange_strong(expected, agentState);
  return *current.load();
}

NetNamespaces* SetProcessNetNamespaces(NetNamespaces* ns) {
  ProcessNetNamespaces();  // the agent's own state exists first, so it can be restored
  return current.exchange(ns);
}

bool SetupNetNamespace(const Bindings& bindings) { return ProcessNetNamespaces().SetupNetNamespace(bindings); }

std::function<void()> SetDefaultNetNamespace() { return ProcessNetNamespaces().SetDefaultNetNamespace(); }

}  // namespace qz::sys
