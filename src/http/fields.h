#pragma once
// Reading head fields: names compare without regard to case, values come with spaces around them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qz::http {

// Whether `a` and `b` are equal but for the case of ASCII letters. Field names are compared for
// every field of every message: eight bytes at a time.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr uint64_t kCase = 0x2020202020202020;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if ((x | kCase) != (y | kCase)) return false;
  }
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(), b.begin() + static_cast<std::ptrdiff_t>(i),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

inline bool ContainsNoCase(std::string_view s, std::string_view what) {
  for (size_t i = 0; i + what.size() <= s.size(); ++i)
    if (EqualsNoCase(s.substr(i, what.size()), what)) return true;
  return false;
}

// Without the spaces and tabs at either end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace qz::http
