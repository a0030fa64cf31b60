#pragma once
// A test body run in a forked child whose standard error comes back to the test through a pipe:
// for code that ends the process (forced exits), checked by its exit status and what it logged.
// Fork only from a test thread while no other thread of the test runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qz::tcp::testing {

class Forked {
 public:
  explicit Forked(const std::function<void()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      body();
      _exit(99);  // the body was expected to end the process itself
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Forked() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  // What the child wrote to standard error so far.
  const std::string& Output() const { return out_; }

  // Reads the child's output until it contains `text`; false after 20 s or at its end.
  bool WaitFor(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits up to 30 s for the child to end; its wait status, or nothing when it still runs.
  std::optional<int> Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      readSome(10);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    if (status_) {
      while (readSome(100)) {
      }
    }
    return status_;
  }

 private:
  // Reads what is there within `ms`; false at the end of the output.
  bool readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  std::optional<int> status_;
};

// Whether a wait status is a normal exit with `code`.
inline bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace qz::tcp::testing
