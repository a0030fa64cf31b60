// Answers of the parameter store: a page of parameters or an error answer. Input: one byte
// choosing which (and the status of an error answer), then the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ssm_client.h"

using namespace qz::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto page = DecodeParametersPage(body);
    if (page) {
      for (const auto& p : page->Parameters) {
        if (p) (void)p->Name.value_or("").size();
      }
    }
    return 0;
  }
  long status = 400 + (data[0] >> 1);
  auto failure = DecodeSsmError(status, body, "req-1");
  if (failure.code.empty() || failure.error.text().find("status code: " + std::to_string(status)) == std::string::npos)
    abort();
  return 0;
}
