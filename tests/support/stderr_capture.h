#pragma once
// Captures what the process writes to standard error (the log's default output) while it lives,
// so that a test can wait, with a bound, for a line that another task writes.
#include <chrono>
#include <string>
#include <string_view>

namespace qz::testing {

class StderrCapture {
 public:
  StderrCapture();   // standard error goes to a temporary file from here
  ~StderrCapture();  // and back where it went before
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // Polls until the text holds `needle` or `limit` passes; whether it does.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace qz::testing
