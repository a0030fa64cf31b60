// Answers of the container and instance credential endpoints: credentials come out with both
// keys, or an error that names the source.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/aws_chain.h"

using namespace qz::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto c = DecodeAwsCredentials(body, "container credentials");
  if (c) {
    if (c->accessKeyId.empty() || c->secretAccessKey.empty()) abort();
  } else if (c.error().text().rfind("container credentials: ", 0) != 0) {
    abort();
  }
  return 0;
}
