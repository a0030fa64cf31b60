// The body digester and the path classifier on arbitrary bytes: the first line is taken as a
// request target, the rest as a JSON (or newline-delimited JSON) body. The body's digest must be
// the one simdjson's parse gives, under the limit and under one the first byte picks, and so must
// the index its first action line names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/es_http_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::proto::eshttp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  Endpoint ep = ClassifyEndpoint("POST", target);
  std::string digest;
  BoundedText out(digest, 300);
  DigestTarget("POST", target, ep, out);
  out.append(' ');
  PadForJson(body);
  DigestJsonBody(body, out);
  if (digest.size() > 300) __builtin_trap();
  for (size_t limit : {size_t(300), size_t(size ? data[0] % 64 : 0)}) {
    std::string read, parsed;
    BoundedText a(read, limit), b(parsed, limit);
    DigestJsonBody(body, a);
    DigestJsonBodyParsed(body, b);
    if (read != parsed || a.truncated() != b.truncated()) __builtin_trap();
  }
  if (FirstActionIndex(body) != FirstActionIndexParsed(body)) __builtin_trap();
  std::string rsp(body);
  PadForJson(rsp);
  ReadResponseBody(rsp);
  return 0;
}
