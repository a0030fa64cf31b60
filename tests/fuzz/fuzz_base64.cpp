// Base64 as JSON carries bytes: the encoding has the standard length and alphabet and decodes
// back to the input.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = qz::api::Base64(in);
  if (text.size() != 4 * ((size + 2) / 3)) abort();
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
    abort();
  std::string back(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(back.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) abort();
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  back.resize(static_cast<size_t>(n) - pad);
  if (back != in) abort();
  return 0;
}
