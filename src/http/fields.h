#pragma once
// Reading head fields: names compare without regard to case, values come with spaces around them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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

// A few field names that the fields of every message are looked up in. A name of a length none of
// them has, as most are, is passed over with one test.
class FieldSet {
 public:
  constexpr FieldSet() = default;  // names nothing
  constexpr FieldSet(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) add(name);
  }
  // `name` is kept as a view. Past its room the set names every field, which callers that compare
  // the names they are handed tolerate.
  constexpr void add(std::string_view name) {
    if (count_ == names_.size()) {
      all_ = true;
      return;
    }
    names_[count_++] = name;
    lengths_ |= lengthBit(name.size());
  }
  bool contains(std::string_view name) const {
    if ((lengths_ & lengthBit(name.size())) == 0) return all_;
    for (size_t i = 0; i < count_; ++i)
      if (EqualsNoCase(name, names_[i])) return true;
    return all_;
  }

 private:
  // Names of 63 bytes and more share the last bit.
  static constexpr uint64_t lengthBit(size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); }
  uint64_t lengths_ = 0;
  std::array<std::string_view, 8> names_{};
  size_t count_ = 0;
  bool all_ = false;
};

// Without the spaces and tabs at either end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace qz::http
