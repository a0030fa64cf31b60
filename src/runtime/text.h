#pragma once
// Go-style text forms used by log lines and messages: %q, %v of lists, durations, floats and
// missing errors, %t. Everything else is plain fmt.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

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

// %v of a time: Go's Time.String form in local time, "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, left out when zero).
std::string FormatTime(std::chrono::system_clock::time_point t);

// %v of one value: floats, booleans and errors in their Go forms, everything else as fmt prints it.
template <class V>
std::string FormatValue(const V& v) {
  if constexpr (std::is_same_v<V, bool>) return FormatBool(v);
  else if constexpr (std::is_floating_point_v<V>) return FormatFloat(static_cast<double>(v));
  else if constexpr (std::is_same_v<V, Error>) return FormatError(v);
  else return fmt::format("{}", v);
}

// %v of a list: the elements' %v forms in square brackets separated by blanks: "[a b c]".
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += FormatValue(item);
  }
  out += ']';
  return out;
}

}  // namespace qz::runtime
