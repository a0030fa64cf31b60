#pragma once
// The process-wide log: a level filter and one line per call, written whole, to standard error
// until UseLogfile or UseSyslog sends it elsewhere. Formats are fmt's ("{}"); a call whose level
// is off formats nothing, so debug lines cost only the level check on hot paths.
//
// A line is "[LEVEL] message" while the level is below INFO, "[LEVEL] pid[N] message" from INFO
// on; file and standard-error lines start with the local "YYYY/MM/DD HH:MM:SS " and, at level
// SOURCE, the calling file and line ("conn.cpp:42: ").
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/log_file_writer.h"

namespace qz::log {

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0, FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, VERBOSE = 5, DEBUG = 6, SOURCE = 7;

// "DISABLED", "FATAL", ... "SOURCE"; other values give their number as text.
std::string LevelName(LogLevel level);

namespace detail {
extern std::atomic<int> level;
}
inline LogLevel GetLevel() { return detail::level.load(std::memory_order_relaxed); }
inline bool Enabled(LogLevel level) { return level <= GetLevel(); }
// Clamps to 0..7; 7 adds the source file and line to every line and otherwise works as 6.
void SetLevel(LogLevel level);

// Where a log call was made. (std::source_location is missing with clang 14 and libstdc++ 12;
// the builtins behind it are not.)
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }
  const char* file_ = "";
  int line_ = 0;
};

// Output choice, made once at start-up; standard error until one of these is called.
// Sends every later line to a log file (see logFileWriter); on an open error the output stays.
Error UseLogfile(const std::string& path, Options opts);
// Sends every later line to the local syslog daemon under `tag` (severity informational),
// without the date and time, which the daemon adds. An error when no daemon listens.
Error UseSyslog(const std::string& tag);
// Back to standard error (closing a log file or the syslog connection).
void UseStderr();
// The log file of an agent: `dir` joined with "<agentName>_<hostId>.log".
std::string LogFilePath(std::string_view dir, std::string_view agentName, std::uint64_t hostId);
// The syslog tag of an agent: "<agentName>_<hostId>".
std::string SyslogTag(std::string_view agentName, std::uint64_t hostId);

// Writes one line of `level` carrying `message` (the level check is the caller's).
void Output(LogLevel level, std::string_view message, const SourceLocation& where);
// Writes `text` as one line to the current output, with the date, time and (at level SOURCE)
// `where` in front, and a newline unless it ends with one. For callers whose line has a fixed
// tag of its own.
void WriteLine(std::string_view text, const SourceLocation& where);

// Ends the process with `status` after flushing standard output and error, without running
// static destructors (other tasks may still be running).
[[noreturn]] void Exit(int status);

// A format string that also records where the call was made (for level 7 lines).
template <class... A>
struct Format {
  template <class S>
  consteval Format(const S& s, SourceLocation where = SourceLocation::current()) : str(s), loc(where) {}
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

// The first value of an "ln" or plain call. It records where the call was made and formats the
// value only when the line is written (it refers to the caller's value, so it lives no longer
// than the call).
class Value {
 public:
  template <class T>
  Value(const T& v, SourceLocation where = SourceLocation::current())
      : ptr_(&v), append_(&appendAs<T>), text_(std::is_convertible_v<const T&, std::string_view>), where_(where) {}
  void appendTo(fmt::memory_buffer& out) const { append_(out, ptr_); }
  // Texts are joined without a space by the plain forms.
  bool isText() const { return text_; }
  const SourceLocation& where() const { return where_; }

 private:
  template <class T>
  static void appendAs(fmt::memory_buffer& out, const void* p) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
  }
  const void* ptr_;
  void (*append_)(fmt::memory_buffer&, const void*);
  bool text_;
  SourceLocation where_;
};

// A level that records where the call was made (the first argument of Writeln).
struct LevelAt {
  LevelAt(LogLevel l, SourceLocation w = SourceLocation::current()) : level(l), where(w) {}
  LogLevel level;
  SourceLocation where;
};

namespace detail {
template <class T>
void append(fmt::memory_buffer& out, const T& v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
inline void append(fmt::memory_buffer& out, const Value& v) { v.appendTo(out); }
template <class T>
bool isText(const T&) {
  return std::is_convertible_v<const T&, std::string_view>;
}
inline bool isText(const Value& v) { return v.isText(); }

template <class... A>
std::string join(bool plain, const A&... args) {
  fmt::memory_buffer out;
  bool first = true, prevText = false;
  auto one = [&](const auto& v) {
    bool text = isText(v);
    if (!first && (!plain || (!text && !prevText))) out.push_back(' ');
    append(out, v);
    first = false;
    prevText = text;
  };
  (one(args), ...);
  return fmt::to_string(out);
}
}  // namespace detail

// The "ln" forms: the values' fmt forms joined by single spaces.
template <class... A>
std::string JoinWithSpaces(const A&... args) {
  return detail::join(false, args...);
}
// The plain forms: the values' fmt forms, with a space between two neighbours only when neither
// is a text.
template <class... A>
std::string Join(const A&... args) {
  return detail::join(true, args...);
}

template <class... A>
void Writeln(LevelAt level, const A&... args) {
  if (Enabled(level.level)) Output(level.level, JoinWithSpaces(args...), level.where);
}
template <class... A>
void Println(Value first, const A&... rest) {
  if (Enabled(INFO)) Output(INFO, JoinWithSpaces(first, rest...), first.where());
}
inline void Println(SourceLocation where = SourceLocation::current()) {
  if (Enabled(INFO)) Output(INFO, "", where);
}
template <class... A>
void Warnln(Value first, const A&... rest) {
  if (Enabled(WARN)) Output(WARN, JoinWithSpaces(first, rest...), first.where());
}
inline void Warnln(SourceLocation where = SourceLocation::current()) {
  if (Enabled(WARN)) Output(WARN, "", where);
}
template <class... A>
void Debugln(Value first, const A&... rest) {
  if (Enabled(DEBUG)) Output(DEBUG, JoinWithSpaces(first, rest...), first.where());
}
inline void Debugln(SourceLocation where = SourceLocation::current()) {
  if (Enabled(DEBUG)) Output(DEBUG, "", where);
}
template <class... A>
[[noreturn]] void Fatalln(Value first, const A&... rest) {
  if (Enabled(FATAL)) Output(FATAL, JoinWithSpaces(first, rest...), first.where());
  Exit(1);
}
[[noreturn]] inline void Fatalln(SourceLocation where = SourceLocation::current()) {
  if (Enabled(FATAL)) Output(FATAL, "", where);
  Exit(1);
}
template <class... A>
void Warn(Value first, const A&... rest) {
  if (Enabled(WARN)) Output(WARN, Join(first, rest...), first.where());
}

// The logger handed to components that take one (aggregator clients, the API client): its
// operations are the process-wide ones above.
struct Logger {
  template <class... A>
  void Printf(FormatString<A...> f, A&&... args) const {
    log::Printf<A...>(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(FormatString<A...> f, A&&... args) const {
    log::Warnf<A...>(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(FormatString<A...> f, A&&... args) const {
    log::Debugf<A...>(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Println(Value first, const A&... rest) const {
    log::Println(first, rest...);
  }
  template <class... A>
  void Warnln(Value first, const A&... rest) const {
    log::Warnln(first, rest...);
  }
};

}  // namespace qz::log
