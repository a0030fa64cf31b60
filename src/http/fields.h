#pragma once
// Reading head fields: names compare without regard to case, values come with spaces around them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qz::http {

// Whether `a` and `b` are equal but for the case of ASCII letters. Field names are compared for
// every field of every message: eight bytes at a time, the last eight overlapping the others.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() < 8)
    return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
  auto same = [&](size_t at) {
    constexpr uint64_t kCase = 0x2020202020202020;
    uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    return (x | kCase) == (y | kCase);
  };
  for (size_t i = 0; i + 8 < a.size(); i += 8)
    if (!same(i)) return false;
  return same(a.size() - 8);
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
