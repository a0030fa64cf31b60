#include "agent/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "log/fatal_line.h"
#include "runtime/panic.h"

namespace qz::agent {

namespace {

constexpr int kPanicExitCode = 125;

void StartSafetyTimer(int code) {
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(code);  // the log may be what blocks: do not flush through it
  }).detach();
}

}  // namespace

void FatalExit(int code, std::string_view message, const log::SourceLocation& where) {
  StartSafetyTimer(code);
  // The fixed tag carries the process id at every level, unlike ordinary fatal lines.
  if (log::Enabled(log::FATAL)) log::WriteFatalLine(fmt::format("[FATAL] pid[{}] {}", ::getpid(), message), where);
  log::Exit(code);
}

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    auto e = std::current_exception();
    std::string stack = runtime::StackOfException(e);
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    Fatalln(kPanicExitCode, "PANIC:", runtime::DescribeException(e), stack);
  }
}

}  // namespace qz::agent
