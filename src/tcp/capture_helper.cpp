#include "tcp/capture_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread_safety.h"
#include "capture/bpf_filter.h"
#include "capture/network_devices.h"
#include "capture/packet_source.h"
#include "log/log.h"
#include "runtime/signals.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "sys/net_namespace.h"

namespace qz::tcp {

namespace {

// The running helper. Killing it is only allowed until it has been reaped, so that a kill can
// never reach another process that reuses its pid.
struct HelperProcess {
  base::Mutex mu;
  pid_t pid = -1;
  bool reaped GUARDED_BY(mu) = false;

  void cancel() {
    base::MutexLock lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }

  // Waits for the helper to end and returns the wait result as text: "<nil>" for a clean exit,
  // else "exit status N" or "signal: <name>".
  std::string wait() {
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      base::MutexLock lock(mu);
      reaped = true;  // still a zombie here: no kill can hit another process
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
      return WEXITSTATUS(status) == 0 ? "<nil>" : fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
      std::string name = ::strsignal(WTERMSIG(status));
      if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
      return "signal: " + name;
    }
    return fmt::format("wait status {}", status);
  }
};

// The helper's capture stream. Closing it (the sniffer does when its Run ends) or dropping it
// tells the helper's watcher that nobody reads any more.
class HelperStream : public capture::ForwardingPacketSource {
 public:
  HelperStream(std::unique_ptr<capture::TcpPacketGenerator> stream,
               std::shared_ptr<runtime::Chan<runtime::Unit>> exited)
      : ForwardingPacketSource(std::move(stream)), exited_(std::move(exited)) {}
  ~HelperStream() override { Close(); }

  void Close() override {
    ForwardingPacketSource::Close();
    if (!closed_.exchange(true)) exited_->close();
  }

 private:
  std::shared_ptr<runtime::Chan<runtime::Unit>> exited_;
  std::atomic<bool> closed_{false};
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& bindings,
                               capture::CaptureSettings settings, TcpConnectionHandlerFactory handlerFactory,
                               std::shared_ptr<SnifferSet> set) {
  settings.device = capture::DenormalizeBindings(bindings, settings.supportIPv6, true, "any");
  const capture::Netdevice& dev = settings.device;
  // The helper captures on "any" (Linux cooked capture): never any VLAN alternatives.
  auto filter = capture::composeBPF(settings.supportIPv6, settings.vlanLevel, settings.vlanId, settings.subsampling,
                                    settings.captureResponses, capture::kDltLinuxSll, dev.Name, dev.Binds,
                                    dev.IsLoopback, dev.Err);
  if (!filter) return {nullptr, filter.error(), false};

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {nullptr, runtime::Error(fmt::format("error creating pipe: {}", std::strerror(errno))), false};
  int readEnd = out[0], writeEnd = out[1];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(readEnd), closeFd(writeEnd);
    return {nullptr, runtime::Error(fmt::format("error creating pipe: {}", std::strerror(e))), false};
  }
  int errRead = err[0], errWrite = err[1];

  // The command line, as an argument vector: no shell ever sees the filter.
  std::vector<std::string> args = {helperPath,
                                   "-i",
                                   "any",
                                   "-B",
                                   std::to_string(settings.bufferLength / 1048576),
                                   "-s",
                                   std::to_string(settings.snapLength),
                                   "-q",
                                   "-p",
                                   "-n",
                                   "-w",
                                   "-",
                                   "-f",
                                   filter->filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd, 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite, 2);
  // The helper starts with no signal blocked and SIGPIPE at its default, whichever task starts it:
  // tasks block the stop signals, and the agent ignores SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipeSignal;
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto helper = std::make_shared<HelperProcess>();
  // The helper captures where the server is: in the container's network namespace when the
  // binding names one (a child starts in the namespace of the thread that spawns it).
  auto leaveNamespace = sys::SetDefaultNetNamespace();
  // The helper gets a clean environment: the agent's holds the API token, proxy passwords and
  // cloud credentials, none of which a capture needs. The path is the one the start-up checks
  // examined, so no search path is involved; locale and time zone stay for its messages.
  std::vector<std::string> envText = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* keep : {"LANG", "LC_ALL", "TZ"})
    if (const char* v = std::getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = ::posix_spawn(&helper->pid, helperPath.c_str(), &fa, &attr, argv.data(), env.data());
  leaveNamespace();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(errWrite);
  if (rc != 0) {
    closeFd(readEnd), closeFd(writeEnd), closeFd(errRead);
    return {
        nullptr,
        runtime::Error(fmt::format("Pcap Helper exec {} failed: {}", runtime::Quote(helperPath), std::strerror(rc))),
        false};
  }

  // The helper's messages go to the log line by line.
  runtime::Task("qz-dump stderr", [errRead]() mutable {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(errRead, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n < 0) continue;
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        log::Println(pending.substr(0, nl));
    }
    if (!pending.empty()) log::Println(pending);
    closeFd(errRead);
  }).detach();

  auto exitedCh = std::make_shared<runtime::Chan<runtime::Unit>>(0);
  runtime::Task("qz-dump watcher", [exitedCh, helper] {
    while (exitedCh->recv()) {
    }
    log::Println("sniffer exited, killing helper");
    helper->cancel();
  }).detach();

  // The pipe ends belong to the reaper from here on; it closes them once the helper has ended.
  // The stream is opened on a duplicate of the read end, which a helper that ends early cannot
  // take away.
  int streamFd = ::fcntl(readEnd, F_DUPFD_CLOEXEC, 0);
  runtime::Task("qz-dump reaper", [helper, readEnd, writeEnd]() mutable {
    std::string result = helper->wait();
    log::Printf("qz-dump finished with exit code: {}", result);
    runtime::SelfInterrupt();
    closeFd(writeEnd);
    closeFd(readEnd);
  }).detach();

  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto stream = capture::OpenStream(streamFd);  // the source keeps its own duplicate
  closeFd(streamFd);
  if (!stream) {
    helper->cancel();  // nobody will read what it captures
    return {
        nullptr,
        runtime::Error(fmt::format("OpenOffline<{}> failed: {}", runtime::Quote(helperPath), stream.error().text())),
        false};
  }
  settings.device.Name = "helper";
  auto sniffer = TcpConnectionSniffer::New(std::make_unique<HelperStream>(std::move(*stream), exitedCh), settings,
                                           std::move(handlerFactory), std::move(set));
  return {sniffer, {}, false};
}

runtime::Error CheckExePermissions(const std::string& path, bool exact) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return runtime::Error(
        fmt::format("Could not stat() file {}: stat {}: {}", runtime::Quote(path), path, std::strerror(errno)));
  std::string perm = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (!(st.st_mode & (0400 >> i))) perm[size_t(i)] = '-';
  const std::string reference = exact ? "r-x------" : "rwxr-xr--";
  if (exact) {
    if (perm != reference)
      return runtime::Error(fmt::format("File permissions for {} are {} and expected {}", runtime::Quote(path),
                                        runtime::Quote(perm), runtime::Quote(reference)));
    return {};
  }
  for (size_t i = 0; i < 9; ++i)
    if (reference[i] == '-' && perm[i] != '-')
      return runtime::Error(fmt::format("File permissions for {} are {} and that's more permissive than {}",
                                        runtime::Quote(path), runtime::Quote(perm), runtime::Quote(reference)));
  return {};
}

}  // namespace qz::tcp
