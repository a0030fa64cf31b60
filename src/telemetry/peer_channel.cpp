#include "telemetry/peer_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "base/thread_safety.h"
#include "health/checkin.h"
#include "log/log.h"
#include "runtime/robust_runner.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qz::telemetry {

namespace checkin = health::checkin;
using runtime::Chan;
using runtime::Error;
using runtime::Result;

Conn::~Conn() { ::close(fd_); }

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Error(std::string("read unix: ") + std::strerror(errno));
  }
}

Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write unix: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

std::atomic<uint32_t> failuresPerWarning{kFailuresPerWarning};

// Counts running tasks; Wait returns when none is left.
class WaitGroup {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++n_;
  }
  void Done() {
    base::MutexLock lock(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    lock.Wait(zero_, [&]() REQUIRES(mu_) { return n_ == 0; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable zero_;
  int n_ GUARDED_BY(mu_) = 0;
};

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Error(std::strerror(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string errnoText(std::string_view op, const std::string& path, std::string_view call, int err) {
  return std::string(op) + " unix " + path + ": " + std::string(call) + ": " + std::strerror(err);
}

// Connects without waiting: a peer whose backlog is full refuses at once instead of holding the
// channel lock for as long as it does not accept.
Result<std::shared_ptr<Conn>> dial(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return Error("dial unix " + path + ": connect: " + addr.error().text());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(errnoText("dial", path, "socket", errno));
  auto conn = std::make_shared<Conn>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return Error(errnoText("dial", path, "connect", errno));
  // Query texts, users and client addresses go to this peer: only a listener of root or of this
  // process's own user is one, not whoever managed to bind the path first.
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return Error(errnoText("dial", path, "getsockopt", errno));
  if (peer.uid != 0 && peer.uid != ::geteuid())
    return Error(fmt::format("dial unix {}: refused: the listener runs as user {}, not as root or as user {}", path,
                             peer.uid, ::geteuid()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

// The directory part of a path, cleaned: "." when there is none, "/" for the root.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Prepares the socket path and listens on it.
Result<std::shared_ptr<Conn>> listenOn(const std::string& path) {
  std::string dir = directoryOf(path);
  if (dir.empty() || dir == "." || dir.back() == '/') return Error("invalid socket path " + path);
  if (::unlink(path.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec)
      std::filesystem::permissions(dir, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
    if (ec) return Error("error creating run dir: " + ec.message());
  }
  auto addr = unixAddress(path);
  if (!addr) return Error("listen unix " + path + ": bind: " + addr.error().text());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(errnoText("listen", path, "socket", errno));
  auto listener = std::make_shared<Conn>(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return Error(errnoText("listen", path, "bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return Error(errnoText("listen", path, "listen", errno));
  if (::chmod(path.c_str(), 0700) != 0) return Error(errnoText("listen", path, "chmod", errno));
  return listener;
}

Result<std::shared_ptr<Conn>> accept(const Conn& listener, const std::string& path) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<Conn>(fd);
    if (errno == EINTR) continue;
    return Error(errnoText("accept", path, "accept", errno));
  }
}

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // A passive channel comes with the listener it accepts on.
  Channel(std::string path, std::shared_ptr<checkin::Table> checkins, std::string checkinName,
          std::shared_ptr<Conn> listener, std::vector<CommFunc> functions)
      : path_(std::move(path)),
        checkins_(std::move(checkins)),
        checkinName_(std::move(checkinName)),
        active_(!listener),
        functions_(std::move(functions)),
        listener_(std::move(listener)),
        exitRequest_(std::make_shared<Chan<bool>>()),
        exitCompletion_(std::make_shared<Chan<bool>>()) {}

  AgentChannel queues() const { return {exitRequest_, exitCompletion_}; }

  // The channel task.
  void Run() {
    report(checkin::status::Started, "");
    {
      base::MutexLock lock(mu_);
      exit_ = std::make_shared<multicloseChanType>(active_ ? "intActive" : "intPassive");
      restart_ = std::make_shared<multicloseChanType>(active_ ? "restartActive" : "restartPassive");
    }
    if (active_) dialLoop();
    else listenLoop();
    exit_->Close();
    report(checkin::status::Exited, "");
  }

 private:
  void report(std::string_view status, std::string_view event) {
    if (checkins_) checkins_->Update(checkinName_, status, event);
  }

  void countFailure(std::string_view what, const Error& err) {
    report(checkin::status::Error, err.text());
    if (++failures_ % failuresPerWarning.load() == 0) log::Warnln(what, err.text());
    exit_->Ch.recvFor(kRedialPause);  // a pause that the exit signal cuts short
  }

  void startWatcher() {
    runtime::Task("agentChannel.watch", [self = shared_from_this()] { self->watch(); }).detach();
  }

  // Drops emptied slots; an empty list ends the channel. Called with no function running.
  void compactLocked() REQUIRES(mu_) {
    std::erase_if(functions_, [](const CommFunc& f) { return !f; });
    if (functions_.empty()) exit_->Close();
  }

  void dialLoop() {
    startWatcher();
    for (;;) {
      running_.Wait();
      Result<std::shared_ptr<Conn>> dialled = Error("not dialled");
      {
        base::MutexLock lock(mu_);
        compactLocked();
        if (conn_) conn_->Close();
        conn_.reset();
        restart_->Close();
        if (!exit_->Fired()) {
          dialled = dial(path_);
          if (dialled) conn_ = *dialled;
        }
      }
      if (exit_->Fired()) break;
      if (!dialled) {
        countFailure("error dialing connection:", dialled.error());
        continue;
      }
      report(checkin::status::Ok, "");
      base::MutexLock lock(mu_);
      if (conn_ && !exit_->Fired()) startFunctionsLocked(conn_);
    }
  }

  void listenLoop() {
    std::shared_ptr<Conn> listener;
    {
      base::MutexLock lock(mu_);
      listener = listener_;
    }
    startWatcher();
    for (;;) {
      {
        base::MutexLock lock(mu_);
        if (exit_->Fired()) break;
        oldConn_ = conn_;
        running_.Add();  // shutdown waits for a pending accept too
      }
      auto accepted = accept(*listener, path_);
      running_.Done();
      {
        base::MutexLock lock(mu_);
        if (accepted && exit_->Fired()) (*accepted)->Close();
        if (oldConn_) oldConn_->Close();  // a new peer connection replaces the previous one
      }
      running_.Wait();
      {
        base::MutexLock lock(mu_);
        compactLocked();
      }
      if (exit_->Fired()) break;
      if (!accepted) {
        countFailure("error accepting connection:", accepted.error());
        continue;
      }
      report(checkin::status::Ok, "");
      base::MutexLock lock(mu_);
      conn_ = *accepted;
      if (!exit_->Fired()) startFunctionsLocked(conn_);
    }
    base::MutexLock lock(mu_);
    listener_->Close();
  }

  void startFunctionsLocked(const std::shared_ptr<Conn>& conn) REQUIRES(mu_) {
    restart_ = std::make_shared<multicloseChanType>(active_ ? "restartActive2" : "restartPassive2");
    for (size_t slot = 0; slot < functions_.size(); ++slot) {
      if (!functions_[slot]) continue;
      running_.Add();
      runtime::Task("agentChannel.fn", [self = shared_from_this(), fn = functions_[slot], slot, conn,
                                        restart = restart_] {
        CommFuncExitcode code = fn(conn, restart);
        self->functionReturned(slot, code, *conn, *restart);
      }).detach();
    }
  }

  void functionReturned(size_t slot, CommFuncExitcode code, Conn& conn, multicloseChanType& restart) {
    {
      base::MutexLock lock(mu_);
      if (code == kCommDone) {
        functions_[slot] = nullptr;
        bool anyLeft = std::any_of(functions_.begin(), functions_.end(), [](const CommFunc& f) { return bool(f); });
        if (!active_ && !anyLeft) exit_->Close();
      } else {
        // The signal first: a function whose read fails on the closed connection can tell that
        // the channel closed it.
        restart.Close();
        conn.Close();
        if (code >= kCommExit) exit_->Close();
      }
    }
    running_.Done();
  }

  // Ends everything once the caller asks for it or the channel ends by itself, then reports the
  // exit completed when every function has returned.
  void watch() {
    bool requested = false;
    runtime::Select()
        .recv(*exitRequest_, [&](std::optional<bool>) { requested = true; })
        .recv(exit_->Ch, [](std::optional<bool>) {})
        .wait();
    if (requested) exit_->Close();
    {
      base::MutexLock lock(mu_);
      restart_->Close();  // before the connections close, as in functionReturned
      if (listener_) listener_->Close();
      if (conn_) conn_->Close();
      if (oldConn_) oldConn_->Close();
    }
    running_.Wait();
    exitCompletion_->close();
  }

  const std::string path_;
  const std::shared_ptr<checkin::Table> checkins_;
  const std::string checkinName_;
  const bool active_;

  base::Mutex mu_;
  std::vector<CommFunc> functions_ GUARDED_BY(mu_);  // an emptied slot is a finished function
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_), oldConn_ GUARDED_BY(mu_), listener_ GUARDED_BY(mu_);
  std::shared_ptr<multicloseChanType> restart_ GUARDED_BY(mu_);
  std::shared_ptr<multicloseChanType> exit_;  // the channel's internal exit signal
  WaitGroup running_;
  uint64_t failures_ = 0;  // failed dials or accepts over the channel's life

  std::shared_ptr<Chan<bool>> exitRequest_, exitCompletion_;
};

}  // namespace

Result<AgentChannel> ConnectAgents(std::string socketPath, std::shared_ptr<checkin::Table> checkins,
                                   std::string checkinName, bool active, Launcher launcher,
                                   std::vector<CommFunc> functions) {
  bool none = functions.empty();
  std::shared_ptr<Conn> listener;
  if (!active && !none) {
    auto listening = listenOn(socketPath);
    if (!listening) return listening.error();
    listener = std::move(*listening);
  }
  auto channel = std::make_shared<Channel>(std::move(socketPath), std::move(checkins), std::move(checkinName),
                                           std::move(listener), std::move(functions));
  AgentChannel queues = channel->queues();
  if (none) {
    queues.ExitCompletion->close();
    return queues;
  }
  std::function<void()> task = [channel] { channel->Run(); };
  if (launcher) launcher(std::move(task));
  else runtime::GoRobust("ConnectAgents", std::move(task));
  return queues;
}

namespace testing {
void SetFailuresPerWarning(uint32_t n) { failuresPerWarning.store(n == 0 ? 1 : n); }
}  // namespace testing

}  // namespace qz::telemetry
