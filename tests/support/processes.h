#pragma once
// Helpers for tests that run real peers and programs as child processes: a child process with
// optional pipes, a run of a program to its end, free loopback ports.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace qz::testing {

// A child process; SIGTERM and reaped on destruction. With pipes, its standard input is ours to
// write and its output ours to read, or, when `logFile` is given, goes to that file; without
// pipes its output goes to `logFile` (or nowhere).
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes, const std::string& logFile = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void WriteLine(const std::string& line);
  std::string ReadLine();  // empty at end of output
  bool Running();
  pid_t pid() const { return pid_; }
  // Sends `sig` and reaps the child.
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `argv` (argv[0] the program path) with exactly `env` as environment to its end and returns
// what it wrote; gives up (kills it) after `timeoutSeconds`.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds = 30);

// The unprivileged user (and group) tests run programs as: "nobody".
inline constexpr uid_t kUnprivilegedUser = 65534;
// `argv` run through setpriv(1) as kUnprivilegedUser, without supplementary groups, with setpriv's
// capability options `caps` (by default: none inherited and an empty bounding set).
std::vector<std::string> AsUnprivilegedUser(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& caps = {"--inh-caps=-all",
                                                                                    "--bounding-set=-all"});

int FreePort();
// True once something accepts connections on 127.0.0.1:port (waits up to 10 s).
bool WaitListening(int port);

}  // namespace qz::testing
