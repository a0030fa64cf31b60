#include "log/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <vector>

namespace qz::log {

namespace {
std::atomic<RandFailure> failed{nullptr};
}  // namespace

Error SecureRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  return Error(reason);
}

void SetRandFailure(RandFailure failure) { failed.store(failure); }

std::string Rand(int length, RandomSource source) {
  if (length <= 0) return "";
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  if (auto err = source(bytes)) {
    if (auto failure = failed.load()) failure(Error("secure random source failed: " + err.text()));
    return "";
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
