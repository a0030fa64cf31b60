#include "telemetry/names.h"

namespace qz::telemetry {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (!digit) {
      out.push_back(s[i]);
    } else if (i == 0 || !(s[i - 1] >= '0' && s[i - 1] <= '9')) {
      out.push_back('?');
    }
  }
  return out;
}

namespace {

// The lexical clean of a slash-separated path, as Go's path.Clean does it.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string ReplacePathPart(std::string_view path, std::string_view placeholder, std::string_view value) {
  size_t at = placeholder.empty() ? std::string_view::npos : path.find(placeholder);
  if (at == std::string_view::npos) return std::string(path);
  // Joined as path.Join does: empty elements are left out, and nothing at all gives "".
  std::string joined;
  for (std::string_view part : {path.substr(0, at), value, path.substr(at + placeholder.size())}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return joined.empty() ? joined : cleanPath(joined);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view placeholder, std::string_view value) {
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const auto& p : *paths) out.push_back(ReplacePathPart(p, placeholder, value));
  return out;
}

}  // namespace qz::telemetry
