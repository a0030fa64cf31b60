#pragma once
// Captures what the process writes to one of its descriptors (standard error, where the log goes
// by default, or standard output) while the object lives, so that a test can read it back, also
// while another task is still writing. The text is held in memory (a memfd): nothing is left on
// disk, even when the test dies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/wait.h"

namespace qz::testing {

class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDERR_FILENO);  // `fd` writes to the capture from here
  ~OutputCapture();                                // and back where it went before
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // How often `text` occurs in it.
  size_t Count(std::string_view text) const;
  // Waits until `text` has been written `n` times.
  ::testing::AssertionResult WaitFor(std::string_view text, size_t n = 1,
                                     std::chrono::milliseconds limit = kWaitLimit) const;
  // Puts the descriptor back now; returns everything written to it.
  std::string Take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;
  int memory_ = -1;
};

}  // namespace qz::testing
