#include "log/ts.h"

#include <openssl/evp.h>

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in, sizeof in, digest, &len, EVP_md5(), nullptr);
  std::uint32_t x = std::uint32_t(digest[0]) << 24 | std::uint32_t(digest[1]) << 16 | std::uint32_t(digest[2]) << 8 |
                    std::uint32_t(digest[3]);
  return start + x % n;
}

}  // namespace qz::log
