#pragma once
// The process-wide log: a level filter and one line per call, written whole, to standard error
// until UseLogfile or UseSyslog sends it elsewhere. Formats are fmt's ("{}"); a call whose level
// is off formats nothing, so debug lines cost only the level check on hot paths.
#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

namespace qz::log {

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0, FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, VERBOSE = 5,
                          DEBUG = 6, SOURCE = 7;

// "DISABLED", "FATAL", ... "SOURCE"; other values give their number as text.
std::string LevelName(LogLevel level);

namespace detail {
extern std::atomic<int> level;
}
inline LogLevel GetLevel() { return detail::level.load(std::memory_order_relaxed); }
inline bool Enabled(LogLevel level) { return level <= GetLevel(); }
// Clamps to 0..7; 7 adds the source file and line to every line and otherwise works as 6.
void SetLevel(LogLevel level);

// Where a log call was made. (std::source_location is out of reach: clang 14 cannot compile
// libstdc++ 12's <source_location>.)
struct SourceLocation {
  const char* file;
  int line;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};

// Writes one line of `level` carrying `message` (the level check is the caller's).
void Output(LogLevel level, std::string_view message, const SourceLocation& where);

// Ends the process with `status` after flushing standard output and error, without running
// static destructors (other tasks may still be running).
[[noreturn]] void Exit(int status);

// A format string that also records where the call was made (for level 7 lines).
template <class... A>
struct Format {
  template <class S>
  consteval Format(const S& s, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : str(s), loc{file, line} {}
  fmt::format_string<A...> str;
  SourceLocation loc;
};
template <class... A>
using FormatString = Format<std::type_identity_t<A>...>;

template <class... A>
void Writef(LogLevel level, FormatString<A...> f, A&&... args) {
  if (Enabled(level)) Output(level, fmt::format(f.str, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Printf(FormatString<A...> f, A&&... args) {
  if (Enabled(INFO)) Output(INFO, fmt::format(f.str, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Warnf(FormatString<A...> f, A&&... args) {
  if (Enabled(WARN)) Output(WARN, fmt::format(f.str, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Debugf(FormatString<A...> f, A&&... args) {
  if (Enabled(DEBUG)) Output(DEBUG, fmt::format(f.str, std::forward<A>(args)...), f.loc);
}
// Writes the line (when the level allows) and ends the process with status 1.
template <class... A>
[[noreturn]] void Fatalf(FormatString<A...> f, A&&... args) {
  if (Enabled(FATAL)) Output(FATAL, fmt::format(f.str, std::forward<A>(args)...), f.loc);
  Exit(1);
}

// The "ln" forms: the values' fmt forms joined by single spaces.
template <class... A>
std::string JoinWithSpaces(const A&... args) {
  std::string out;
  ((out += (out.empty() ? "" : " "), out += fmt::format("{}", args)), ...);
  return out;
}
template <class... A>
void Writeln(LogLevel level, const A&... args) {
  if (Enabled(level)) Output(level, JoinWithSpaces(args...), SourceLocation::current());
}
template <class... A>
void Println(const A&... args) { Writeln(INFO, args...); }
template <class... A>
void Warnln(const A&... args) { Writeln(WARN, args...); }
template <class... A>
void Debugln(const A&... args) { Writeln(DEBUG, args...); }
template <class... A>
[[noreturn]] void Fatalln(const A&... args) {
  Writeln(FATAL, args...);
  Exit(1);
}

}  // namespace qz::log
