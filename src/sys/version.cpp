#include "sys/version.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qz::sys {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A decimal number from 0 to 9999.
std::optional<int> part(std::string_view s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > 9999) return std::nullopt;
  return v;
}

}  // namespace

runtime::Result<std::string> GetOsRelease() {
  std::ifstream in("/proc/sys/kernel/osrelease");
  if (!in) return runtime::Error(fmt::format("open /proc/sys/kernel/osrelease: {}", std::strerror(errno)));
  std::string line;
  std::getline(in, line);
  if (in.bad()) return runtime::Error("read /proc/sys/kernel/osrelease failed");
  return line;
}

runtime::Result<std::string> NewGeneric(const std::string& text) {
  std::string_view cut(text);
  cut = cut.substr(0, cut.find_first_not_of("0123456789."));
  int v[3] = {0, 0, 0};
  auto parts = split(cut, '.');
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto n = part(parts[i]);
    if (!n) return runtime::Error(fmt::format("invalid version string '{}'", cut));
    v[i] = *n;
  }
  return fmt::format("{}.{}.{}", v[0], v[1], v[2]);
}

std::string Padded(const std::string& version, int width) {
  if (width < 1) width = 4;
  int v[3] = {0, 0, 0};
  auto parts = split(version, '.');
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      auto n = part(parts[i]);
      if (!n) break;
      v[i] = *n;
    }
  }
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", v[0], width, v[1], width, v[2], width);
}

int Compare(const std::string& a, const std::string& b) {
  int c = Padded(a).compare(Padded(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace qz::sys
