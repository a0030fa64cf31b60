#pragma once
// Bodies compressed as an HTTP peer sends them, for the decoders' tests (which link zlib).
#include <zlib.h>

#include <string>
#include <string_view>

namespace qz::testing {

inline constexpr int kGzipWindow = 16 + MAX_WBITS;  // gzip framing
inline constexpr int kDeflateWindow = MAX_WBITS;    // zlib framing, "Content-Encoding: deflate"

// `plain` compressed in one go with the framing `windowBits` selects.
inline std::string Compress(std::string_view plain, int windowBits) {
  std::string out(plain.size() + 64, '\0');
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qz::testing
