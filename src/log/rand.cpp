#include "log/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

#include "log/log.h"

namespace qz::log {

std::string Rand(int length) {
  if (length <= 0) return "";
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  if (RAND_bytes(bytes.data(), length) != 1) {
    // Without a secure source an identifier could repeat; no caller can carry on safely.
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    Fatalf("secure random source failed: {}", reason);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

}  // namespace qz::log
