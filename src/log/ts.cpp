#include "log/ts.h"

#include "base/md5.h"

namespace qz::log {

Ts Now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Ts(secs.count());
}

std::chrono::sys_seconds Time(Ts ts) { return std::chrono::sys_seconds(std::chrono::seconds(ts)); }

Ts RandomlyWithinNext(Ts start, std::uint32_t n, std::optional<std::uint32_t> spread) {
  if (n == 0) return start;
  std::uint32_t v = start + spread.value_or(0);
  unsigned char in[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  const base::Md5Digest digest = base::Md5(std::string_view(reinterpret_cast<const char*>(in), sizeof in));
  std::uint32_t x = std::uint32_t(digest[0]) << 24 | std::uint32_t(digest[1]) << 16 | std::uint32_t(digest[2]) << 8 |
                    std::uint32_t(digest[3]);
  return start + x % n;
}

}  // namespace qz::log
