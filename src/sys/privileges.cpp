#include "sys/privileges.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/strings.h"

namespace qz::sys {

namespace {

std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace

bool StatusGrantsRawSockets(const std::string& statusPath) {
  FILE* f = std::fopen(statusPath.c_str(), "re");
  if (!f) return false;
  char line[2048];
  bool granted = false;
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    constexpr std::string_view kPrefix = "CapEff:";
    if (l.substr(0, kPrefix.size()) != kPrefix) continue;
    auto bytes = decodeHex(runtime::TrimSpace(l.substr(kPrefix.size())));
    if (!bytes) continue;
    // The mask is written most significant byte first: bit 13 is 0x20 of the second-to-last byte.
    granted = bytes->size() >= 2 && ((*bytes)[bytes->size() - 2] & 0x20) != 0;
    break;
  }
  std::fclose(f);
  return granted;
}

bool CurrentProcessHasPrivileges(int level) {
  if (level == 0 || geteuid() == 0) return true;
  if (level != 2) return false;
  return StatusGrantsRawSockets("/proc/" + std::to_string(getpid()) + "/status");
}

}  // namespace qz::sys
