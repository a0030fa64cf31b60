#pragma once
// Helpers for the log tests: a private temporary directory, file reading, and capturing what
// the process writes to a standard descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qz::log::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qz-log-test.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Points descriptor `fd` at a temporary file until Take() (or destruction) puts it back.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char tmpl[] = "/tmp/qz-log-capture.XXXXXX";
    int tmp = ::mkstemp(tmpl);
    if (tmp < 0) std::abort();
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~CaptureFd() { Take(); }
  // Restores the descriptor and returns what was written to it.
  std::string Take() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      text_ = ReadFile(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_, text_;
};

}  // namespace qz::log::testing
