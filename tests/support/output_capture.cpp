#include "support/output_capture.h"

#include <sys/mman.h>

#include <cstdio>
#include <stdexcept>

namespace qz::testing {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  memory_ = ::memfd_create("qz-test-output", MFD_CLOEXEC);
  if (memory_ < 0) throw std::runtime_error("memfd_create failed");
  std::fflush(nullptr);  // what was written before belongs to the old destination
  saved_ = ::dup(fd_);
  if (saved_ < 0 || ::dup2(memory_, fd_) < 0) throw std::runtime_error("cannot redirect the descriptor");
}

OutputCapture::~OutputCapture() {
  restore();
  ::close(memory_);
}

void OutputCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

std::string OutputCapture::Text() const {
  if (saved_ >= 0) std::fflush(nullptr);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::pread(memory_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

size_t OutputCapture::Count(std::string_view text) const {
  const std::string all = Text();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

::testing::AssertionResult OutputCapture::WaitFor(std::string_view text, size_t n,
                                                  std::chrono::milliseconds limit) const {
  if (WaitUntil([&] { return Count(text) >= n; }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" was written " << Count(text) << " times, not " << n
                                       << ", within " << limit.count() << " ms; the output:\n"
                                       << Text();
}

std::string OutputCapture::Take() {
  restore();
  return Text();
}

}  // namespace qz::testing
