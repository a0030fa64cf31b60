#include "support/metrics_agent_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace qz::testing {

namespace {

bool matches(const nlohmann::json& event, const nlohmann::json& fields) {
  for (const auto& [k, v] : fields.items())
    if (!event.contains(k) || event[k] != v) return false;
  return true;
}

}  // namespace

MetricsAgentPeer::MetricsAgentPeer(const std::string& program, const std::string& socket) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {program.c_str(), "-socket", socket.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(stdin_);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  reader_ = std::thread([this, fd = out[0]] { readEvents(fd); });
}

MetricsAgentPeer::~MetricsAgentPeer() {
  ::close(stdin_);  // the stand-in ends at the end of its input
  reap(false);
  reader_.join();
}

void MetricsAgentPeer::reap(bool kill) {
  if (pid_ <= 0) return;
  if (kill || !WaitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void MetricsAgentPeer::Kill() { reap(true); }

void MetricsAgentPeer::Command(const std::string& line) {
  std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != ssize_t(text.size()))
    throw std::runtime_error("the metrics agent stand-in took no command");
}

nlohmann::json MetricsAgentPeer::WaitFor(const nlohmann::json& fields, size_t n,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  nlohmann::json found;
  cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const auto& e : events_) {
      if (matches(e, fields) && ++seen == n) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

nlohmann::json MetricsAgentPeer::Events(const nlohmann::json& fields) const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events_)
    if (matches(e, fields)) out.push_back(e);
  return out;
}

void MetricsAgentPeer::readEvents(int fd) {
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      auto event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      if (event.is_discarded()) continue;  // not an event: the stand-in's own complaint
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    }
  }
  ::close(fd);
}

}  // namespace qz::testing
