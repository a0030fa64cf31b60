#pragma once
// The real agent as a child process with its own environment whose output (standard output and
// error together) goes to a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/wait.h"

namespace qz::testing {

class AgentProcess {
 public:
  // Starts `argv` (argv[0] a path) with exactly `env`, output appended to `outFile`.
  AgentProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string outFile)
      : outFile_(std::move(outFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~AgentProcess() {
    if (status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + signal for a killed process), or -1 when it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    if (status_ != kRunning) return status_;
    WaitUntil([&] { return Reap(WNOHANG); }, limit);
    return status_;
  }
  bool Running() { return status_ == kRunning && !Reap(WNOHANG); }
  std::string Output() const { return ReadFile(outFile_); }

 private:
  static constexpr int kRunning = -1;
  bool Reap(int flags) {
    int st = 0;
    if (::waitpid(pid_, &st, flags) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  pid_t pid_ = -1;
  int status_ = kRunning;
  std::string outFile_;
};

}  // namespace qz::testing
