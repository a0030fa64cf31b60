#include "runtime/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/thread_safety.h"
#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace qz::runtime {

namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

base::Mutex queueMu;
Chan<int>* queue GUARDED_BY(queueMu) = nullptr;  // created once, never destroyed (signals may come until _exit)
int pipeWrite = -1;                              // written by the signal handler

// Runs on whichever thread the kernel picks: only async-signal-safe calls. The write end is
// non-blocking; a full pipe (hundreds of pending signals) drops the extra ones.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(pipeWrite, &b, 1);
  errno = saved;
}

}  // namespace

void HandleStandardSignals(const std::function<void(int signal)>& handler) {
  Chan<int>* q;
  {
    base::MutexLock lock(queueMu);
    if (queue) throw Panic("HandleStandardSignals called twice");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Panic(std::string("signal pipe: ") + std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    pipeWrite = fds[1];
    q = queue = new Chan<int>(1);
    // The pipe is drained into the queue by a task of its own: a handler that is still busy
    // keeps later signals waiting in the pipe, never in the handler's way.
    int readEnd = fds[0];
    Task("signals", [q, readEnd] {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(readEnd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        q->send(b);
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
  while (auto sig = q->recv()) handler(*sig);
}

sigset_t StandardSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool SelfInterrupt() {
  base::MutexLock lock(queueMu);
  return queue && queue->trySend(SIGINT);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signal);
  }
}

bool IsSupervisorChild() {
  static std::atomic<bool> logged{false};
  const char* v = std::getenv("__QZ_SUPERVISOR");
  bool child = v && *v;
  if (!logged.exchange(true)) log::Debugf("IsSupervisorChild {}", FormatBool(child));
  return child;
}

}  // namespace qz::runtime
