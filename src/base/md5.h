#pragma once
// MD5 (RFC 1321) of a byte string, in one call. The agent hashes every query's digest text to
// its query id; a library's generic digest interface costs more in set-up and tear-down per call
// than hashing a few hundred bytes does, so the rounds are here, unrolled by the compiler.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qz::base {

using Md5Digest = std::array<uint8_t, 16>;

namespace md5detail {

inline constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
inline constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void block(uint32_t h[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32le(p + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d), g = i; break;
      case 1: f = (d & b) | (~d & c), g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d, g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d), g = 7 * i % 16; break;
    }
    f += a + kSine[i] + m[g];
    const int s = kShift[i / 16][i % 4];
    a = d, d = c, c = b;
    b += f << s | f >> (32 - s);
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
}

}  // namespace md5detail

inline Md5Digest Md5(std::string_view text) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t at = 0;
  for (; n - at >= 64; at += 64) md5detail::block(h, p + at);
  // The tail, the 0x80 marker and the length in bits fill one block, or two when fewer than nine
  // bytes are left after the tail.
  uint8_t last[128] = {};
  const size_t tail = n - at;
  if (tail != 0) std::memcpy(last, p + at, tail);
  last[tail] = 0x80;
  const size_t end = tail < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) last[end - 8 + i] = uint8_t(bits >> (8 * i));
  md5detail::block(h, last);
  if (end == 128) md5detail::block(h, last + 64);
  Md5Digest out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(h[i] >> (8 * k));
  return out;
}

}  // namespace qz::base
