#pragma once
// Helpers of the peer-channel and metrics-link tests: a private temporary directory, bounded waits
// and the log's output (standard error) read back while it is being written.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qz::telemetry::testing {

// The bound of every wait; a healthy run takes far less.
inline constexpr std::chrono::seconds kLimit{20};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qz-peer.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `done` until it holds or kLimit passes; its last answer.
template <class F>
bool Eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/qz-peer-stderr.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    path_ = tmpl;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string& text) const {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until `text` has appeared `n` times.
  bool WaitFor(const std::string& text, size_t n = 1) const {
    return Eventually([&] { return Count(text) >= n; });
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace qz::telemetry::testing
