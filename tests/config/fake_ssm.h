#pragma once
// Test helpers: the fake parameter store (fake_ssm_server.py) as a child process, and running a
// program with a given environment while capturing its output.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qz::testing {

class FakeSsm {
 public:
  // `stateJson`: see fake_ssm_server.py. Starts the server and waits for its port.
  explicit FakeSsm(const std::string& stateJson);
  ~FakeSsm();  // closes the server's standard input; it ends itself
  FakeSsm(const FakeSsm&) = delete;
  FakeSsm& operator=(const FakeSsm&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string stateFile_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `argv` (argv[0] the program path) with exactly `env` as environment; gives up (kills it)
// after `timeoutSeconds`.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds = 30);

// A fresh temporary directory, removed with its content when the test program exits.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& content);

}  // namespace qz::testing
