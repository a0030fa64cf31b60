#pragma once
// Small text operations several subsystems need: the forms of Go's strings.TrimSpace,
// strings.ToLower and strings.Split for the ASCII texts the agent reads (settings, /proc files,
// host names).
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qz::runtime {

// `s` without its leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Where the first of `chars` stands in `s`, or npos: what s.find_first_of(chars) answers, in one
// pass over `s` instead of a library search of `chars` for each character of `s`. For the two or
// three delimiters of a path or a header, on code that runs for every message.
inline size_t FindFirstOf(std::string_view s, std::string_view chars) {
  for (size_t i = 0; i < s.size(); ++i)
    for (char c : chars)
      if (s[i] == c) return i;
  return std::string_view::npos;
}

// `s` with its ASCII letters in lower case.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pieces of `s` between the separators, empty ones included: "" gives one empty piece.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t end = s.find(sep);
    out.emplace_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end + 1);
  }
}

}  // namespace qz::runtime
