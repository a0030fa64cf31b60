#pragma once
// Go-style text forms used by log lines and messages: %q, %v of lists, durations, floats and
// missing errors, %t. Everything else is plain fmt.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::runtime {

// %q: the text in double quotes with Go's backslash escapes (invalid UTF-8 bytes as \xNN).
std::string Quote(std::string_view s);

// %v of a duration: "0s", "1.5s", "1m30s", "2h0m0s", "250ms", "3µs", "12ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// %v (and %g) of a float64: Go's shortest form, with the exponent form when the exponent is below
// -4 or at least 6 digits beyond the shortest digits: 1000000 -> "1e+06", 123456 -> "123456".
std::string FormatFloat(double v);

// %v of an error: its text, or "<nil>" when empty.
inline std::string FormatError(const Error& e) { return e ? e.text() : "<nil>"; }

// %t
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// %v of a list: the elements' fmt forms in square brackets separated by blanks: "[a b c]".
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

}  // namespace qz::runtime
