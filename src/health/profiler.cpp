#include "health/profiler.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#ifdef QZ_HEAP_PROFILER
#include <gperftools/heap-profiler.h>
#endif

#include "api/client.h"
#include "base/thread_safety.h"
#include "config/flag_set.h"
#include "log/log.h"
#include "runtime/text.h"

namespace qz::health {

namespace {

using namespace std::chrono;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ids of the process's threads.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::atoi(e->d_name));
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string taskFile(pid_t tid, const char* name) { return "/proc/self/task/" + std::to_string(tid) + "/" + name; }

std::string threadName(pid_t tid) {
  std::string name = readFile(taskFile(tid, "comm"));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Field `n` (1-based, as proc(5) numbers them) of /proc/self/task/<tid>/stat; 0 when unreadable.
uint64_t statField(pid_t tid, int n) {
  std::string stat = readFile(taskFile(tid, "stat"));
  auto close = stat.rfind(')');  // the name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i)
    if (i == n) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// Nanoseconds since boot, the clock of the threads' start times.
int64_t bootNanos() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t threadStartNanos(pid_t tid) {
  static const long ticks = sysconf(_SC_CLK_TCK);
  return int64_t(statField(tid, 22)) * (1000000000 / ticks);
}

// ---- "stacks": each thread records its own stack in a real-time signal's handler.

constexpr int kMaxFrames = 64;

struct StackSlot {
  // The thread asked for its stack; the handler claims the slot by swapping in -1.
  std::atomic<pid_t> target{0};
  std::atomic<int> depth{-1};
  void* frames[kMaxFrames];
};
StackSlot stackSlot;
base::Mutex stackMu;  // one request at a time: the slot has room for one

int stackSignal() { return SIGRTMIN + 7; }

void onStackSignal(int) {
  int savedErrno = errno;
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t expected = me;
  if (stackSlot.target.compare_exchange_strong(expected, -1)) {
    int n = backtrace(stackSlot.frames, kMaxFrames);
    stackSlot.depth.store(n, std::memory_order_release);
  }
  errno = savedErrno;
}

void installStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads the unwinder on its first call, which must not happen in a handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(stackSignal(), &sa, nullptr);
  });
}

std::string symbolize(void* const* frames, int n, int skip) {
  std::string out;
  if (n <= skip) return out;
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames + skip, n - skip), &std::free);
  for (int i = 0; i < n - skip; ++i) {
    std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[skip + i]);
    // "binary(mangled+0x1f) [0x...]": show the demangled name.
    auto open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                       &std::free);
      if (status == 0 && name) line.replace(open + 1, mangled.size(), name.get());
    }
    out += fmt::format("  #{} {}\n", i, line);
  }
  return out;
}

// The frames of thread `tid`, or a note why there are none.
__attribute__((noinline)) std::string stackOf(pid_t tid, pid_t self) REQUIRES(stackMu) {
  if (tid == self) {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    return symbolize(frames, n, 1);  // leave out stackOf
  }
  stackSlot.depth.store(-1);
  stackSlot.target.store(tid);
  if (syscall(SYS_tgkill, getpid(), tid, stackSignal()) != 0) {
    stackSlot.target.store(0);
    return "  (thread ended)\n";
  }
  auto deadline = steady_clock::now() + milliseconds(200);
  while (stackSlot.depth.load(std::memory_order_acquire) < 0) {
    if (steady_clock::now() > deadline) {
      pid_t expected = tid;
      if (stackSlot.target.compare_exchange_strong(expected, 0))
        return "  (no answer: the thread blocks the signal or is stopped)\n";
      // The handler has claimed the slot and is writing: it finishes at once.
    }
    std::this_thread::sleep_for(microseconds(200));
  }
  stackSlot.target.store(0);
  return symbolize(stackSlot.frames, stackSlot.depth.load(), 2);  // the handler and its trampoline
}

// ---- "block": blocking counters per thread.

struct ThreadTimes {
  uint64_t blocks = 0;     // voluntary context switches
  uint64_t cpuNs = 0;      // time on a CPU
  uint64_t runWaitNs = 0;  // time runnable, waiting for a CPU
  int64_t atNs = 0;        // when read (boot clock)
};

ThreadTimes readTimes(pid_t tid) {
  ThreadTimes t;
  t.atNs = bootNanos();
  std::istringstream sched(readFile(taskFile(tid, "schedstat")));
  sched >> t.cpuNs >> t.runWaitNs;
  std::istringstream status(readFile(taskFile(tid, "status")));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      t.blocks = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  return t;
}

class BlockCounters {
 public:
  BlockCounters() { snapshot(); }
  // The counters since the previous call, one thread a line.
  std::string profile() {
    std::map<pid_t, ThreadTimes> before = std::move(last_);
    snapshot();
    std::string out =
        "# blocking by thread since the previous profile\n"
        "# tid\tname\tblocked (times)\toff-cpu waiting (ns)\twaiting for a cpu (ns)\n";
    for (const auto& [tid, now] : last_) {
      ThreadTimes base;
      if (auto it = before.find(tid); it != before.end()) base = it->second;
      else base.atNs = threadStartNanos(tid);  // started during the interval
      int64_t elapsed = now.atNs - base.atNs;
      int64_t cpu = int64_t(now.cpuNs - base.cpuNs), runWait = int64_t(now.runWaitNs - base.runWaitNs);
      int64_t offCpu = std::max<int64_t>(0, elapsed - cpu - runWait);
      out += fmt::format("{}\t{}\t{}\t{}\t{}\n", tid, threadName(tid), now.blocks - base.blocks, offCpu, runWait);
    }
    return out;
  }

 private:
  void snapshot() {
    for (pid_t tid : threadIds()) last_[tid] = readTimes(tid);
  }
  std::map<pid_t, ThreadTimes> last_;
};

std::string threadList() {
  int64_t processStart = threadStartNanos(getpid());
  std::string out = "# threads\n# tid\tname\tstarted (seconds after the process)\n";
  for (pid_t tid : threadIds())
    out += fmt::format("{}\t{}\t{:.2f}\n", tid, threadName(tid), double(threadStartNanos(tid) - processStart) / 1e9);
  return out;
}

// A private directory for the profilers that write files; removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/qz-prof.XXXXXX";
    if (mkdtemp(base.data())) path_ = base;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sleeps one interval; false when `stop` was closed.
bool sleepInterval(nanoseconds interval, runtime::Chan<bool>* stop) {
  if (!stop) {
    std::this_thread::sleep_for(interval);
    return true;
  }
  stop->recvFor(interval);
  return !stop->closed();
}

}  // namespace

std::string ThreadStacks() {
  installStackHandler();
  base::MutexLock lock(stackMu);
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out;
  for (pid_t tid : threadIds()) {
    out += fmt::format("thread {} {}\n", tid, runtime::Quote(threadName(tid)));
    out += stackOf(tid, self);
    out += '\n';
  }
  return out;
}

runtime::Error Profile(api::Client& client, uint64_t hostId, std::string_view agentName, std::string_view specification,
                       runtime::Chan<bool>* stop) {
  const std::string spec(specification);
  auto slash = spec.find('/');
  if (slash == std::string::npos || spec.find('/', slash + 1) != std::string::npos)
    return runtime::Error(fmt::format("prof: option '{}' isn't type/duration", spec));
  const std::string type = spec.substr(0, slash);
  auto parsed = config::ParseDuration(spec.substr(slash + 1));
  if (!parsed)
    return runtime::Error(fmt::format("prof: bad duration in option '{}': time: invalid duration {}", spec,
                                      runtime::Quote(spec.substr(slash + 1))));
  const nanoseconds interval = *parsed;
  if (interval <= nanoseconds::zero())
    return runtime::Error(fmt::format("prof: bad duration in option '{}': the interval must be positive", spec));

  // Preparation, undone when the profiler returns.
  TempDir dir;
  std::unique_ptr<BlockCounters> blocks;
  std::shared_ptr<void> undo;
  if (type == "cpu") {
    undo = std::shared_ptr<void>(nullptr, [](void*) {
      if (ProfilingIsEnabledForAllThreads()) ProfilerStop();
    });
  } else if (type == "heap") {
#ifdef QZ_HEAP_PROFILER
    if (dir.path().empty()) return runtime::Error("prof: cannot make a directory for heap profiles");
    HeapProfilerStart((dir.path() + "/heap").c_str());
    undo = std::shared_ptr<void>(nullptr, [](void*) { HeapProfilerStop(); });
#else
    return runtime::Error(fmt::format("prof: heap profiles are not available in this build (option '{}')", spec));
#endif
  } else if (type == "block") {
    blocks = std::make_unique<BlockCounters>();
  } else if (type == "mutex") {
    return runtime::Error(
        fmt::format("prof: mutex profiles are not available: lock contention is not recorded (option '{}')", spec));
  } else if (type == "stacks") {
    installStackHandler();
  } else if (type != "threadcreate") {
    return runtime::Error(fmt::format("prof: bad profile type in option '{}'", spec));
  }

  log::Printf("will send {} profile every {}", type, runtime::FormatDuration(interval));
  const std::string cpuFile = dir.path() + "/cpu.prof";
  for (;;) {
    if (type == "cpu") {
      if (dir.path().empty() || !ProfilerStart(cpuFile.c_str()))
        return runtime::Error(fmt::format("prof: error starting CPU profile: {}",
                                          dir.path().empty() ? "no temporary directory" : "cannot start the profiler"));
    }
    bool more = sleepInterval(interval, stop);
    std::string profile;
    if (type == "cpu") {
      ProfilerStop();
      profile = readFile(cpuFile);
      std::filesystem::remove(cpuFile);
    } else if (type == "heap") {
#ifdef QZ_HEAP_PROFILER
      std::unique_ptr<char, decltype(&std::free)> heap(GetHeapProfile(), &std::free);
      if (heap) profile = heap.get();
      // Dumps the heap profiler wrote on its own thresholds are not kept.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) std::filesystem::remove(e.path(), ec);
#endif
    } else if (type == "block") {
      profile = blocks->profile();
    } else if (type == "threadcreate") {
      profile = threadList();
    } else {
      profile = ThreadStacks();
    }
    api::Reply reply = client.Agents.SendProfile(hostId, agentName, type, profile);
    if (reply.err) log::Warnln("error sending", type, "profile:", reply.err.text());
    else log::Println("sent", type, "profile");
    if (!more) return {};
  }
}

}  // namespace qz::health
