#include "telemetry/agent_common.h"

#include <bit>
#include <cstring>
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

// The cache slot of a text, out of 2^bits: a multiply-and-rotate over its 8-byte words (the last
// one overlapping the one before), a few times cheaper than the standard library's string hash on
// texts of a hundred bytes. Two texts that meet in a slot cost an MD5, never a wrong id.
size_t slotOf(std::string_view s, int bits) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, s.data() + at, sizeof w);
    return w;
  };
  uint64_t h = s.size() * kMul;
  auto mix = [&](uint64_t w) { h = std::rotl((h ^ w) * kMul, 31); };
  if (s.size() < 8) {
    for (char c : s) mix(static_cast<unsigned char>(c));
  } else {
    for (size_t i = 0; i + 8 < s.size(); i += 8) mix(word(i));
    mix(word(s.size() - 8));
  }
  return static_cast<size_t>((h * kMul) >> (64 - bits));
}

}  // namespace

uint64_t QueryIdOfText(std::string_view text) {
  // A server answers the same few shapes of query over and over: each thread remembers the ids of
  // the texts it met last, found by a cheap hash of the text, and runs MD5 only over a text it has
  // not met (or one too long to keep).
  constexpr int kSlotBits = 9;
  constexpr size_t kSlots = size_t{1} << kSlotBits, kMaxKept = 1024;
  struct Slot {
    std::string text;
    uint64_t id = 0;
    bool used = false;
  };
  thread_local std::vector<Slot> slots(kSlots);
  if (text.size() > kMaxKept) return md5Id(text);
  Slot& slot = slots[slotOf(text, kSlotBits)];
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
