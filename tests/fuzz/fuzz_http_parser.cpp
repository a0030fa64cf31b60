// The HTTP/1 parser and the library it replaced fed the same bytes in the same pieces: they must
// report the same. The first byte picks the direction and seeds where the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "parser_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::http::testing;
  if (size == 0) return 0;
  const bool request = (data[0] & 1) != 0;
  std::minstd_rand rng(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    at += 1 + rng() % 32;
    if (at >= bytes.size()) break;
    cuts.push_back(at);
  }
  if (NewReader(request).Read(bytes, cuts) != OldReader(request).Read(bytes, cuts)) __builtin_trap();
  return 0;
}
