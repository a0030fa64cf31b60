// Answers of the remote API are outside input: any bytes must decode to a value or an error,
// and a decoded configuration answer must survive being written out again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = qz::api::DecodeAnswer(body);
  if (!answer) return 0;
  (void)qz::api::Encode(*answer);
  if (auto config = qz::api::DecodeConfig(*answer)) {
    qz::api::Json back(*config);
    (void)qz::api::Encode(back);
  }
  return 0;
}
