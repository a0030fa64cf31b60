#include "telemetry/agent_common.h"

#include <functional>
#include <string>
#include <vector>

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

namespace {

uint64_t md5Id(std::string_view text) {
  const base::Md5Digest digest = base::Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

}  // namespace

uint64_t QueryIdOfText(std::string_view text) {
  // A server answers the same few shapes of query over and over: each thread remembers the ids of
  // the texts it met last, found by a cheap hash of the text, and runs MD5 only over a text it has
  // not met (or one too long to keep).
  constexpr size_t kSlots = 512, kMaxKept = 1024;
  struct Slot {
    std::string text;
    uint64_t id = 0;
    bool used = false;
  };
  thread_local std::vector<Slot> slots(kSlots);
  if (text.size() > kMaxKept) return md5Id(text);
  Slot& slot = slots[std::hash<std::string_view>{}(text) % kSlots];
  if (slot.used && slot.text == text) return slot.id;
  slot.text.assign(text);
  slot.id = md5Id(text);
  slot.used = true;
  return slot.id;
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
