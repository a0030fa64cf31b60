#pragma once
// Helpers for tests that run real peers as child processes: temporary directories, a child
// process with optional pipes, free loopback ports.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qz::testing {

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

int FreePort();
// True once something accepts connections on 127.0.0.1:port (waits up to 10 s).
bool WaitListening(int port);

// The content of a file.
std::string ReadFile(const std::string& path);

}  // namespace qz::testing
