#include "telemetry/agent_common.h"

#include "base/md5.h"
#include "runtime/strings.h"
#include "telemetry/names.h"

namespace qz::telemetry {

namespace {

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

std::string ScrubOriginTag(std::string_view origin) {
  std::string_view s = runtime::TrimSpace(origin);
  while (s.size() >= 2 && isQuote(s.front()) && s.back() == s.front())
    s = runtime::TrimSpace(s.substr(1, s.size() - 2));
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
  } else {
    s = s.substr(0, s.find(':'));
  }
  return ScrubMetricNameComponent(s);
}

uint64_t QueryIdOfText(std::string_view text) {
  const base::Md5Digest digest = base::Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

const SpecialQueryIds& SpecialIds() {
  static const SpecialQueryIds ids{
      QueryIdOfText("unknown prepared statement"),
      QueryIdOfText("login"),
      QueryIdOfText("malformed query"),
      QueryIdOfText(""),
  };
  return ids;
}

}  // namespace qz::telemetry
