#pragma once
// The agent's fatal exits with an exit code, and the main task's last-resort panic guard: the
// libraries return what happened, and the agent ends the process here.
//
// Fatalln/Fatalf first start a safety task that ends the process with the same code after 5
// seconds, so that a blocked log output cannot keep a dying process alive; then they write one
// line "[FATAL] pid[N] message" (only when the log level is at least FATAL) and end the process.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace qz::agent {

[[noreturn]] void FatalExit(int code, std::string_view message, const log::SourceLocation& where);

// An exit code that also records where the fatal call was made (for level SOURCE lines).
struct ExitCodeAt {
  ExitCodeAt(int c, log::SourceLocation w = log::SourceLocation::current()) : code(c), where(w) {}
  int code;
  log::SourceLocation where;
};

template <class... A>
[[noreturn]] void Fatalf(int code, log::FormatString<A...> f, A&&... args) {
  FatalExit(code, log::Enabled(log::FATAL) ? fmt::format(f.str, std::forward<A>(args)...) : std::string(), f.loc);
}

template <class... A>
[[noreturn]] void Fatalln(ExitCodeAt code, const A&... args) {
  FatalExit(code.code, log::Enabled(log::FATAL) ? log::JoinWithSpaces(args...) : std::string(), code.where);
}

// Runs `body`; a panic (or any other exception) that escapes it is written as one fatal line
// "PANIC: <what> <stack>" and ends the process with status 125 (with the same 5-second safety
// task). Without one it does nothing more.
void CatchPanic(const std::function<void()>& body);

}  // namespace qz::agent
