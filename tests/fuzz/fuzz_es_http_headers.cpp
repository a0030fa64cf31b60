// The header path of the HTTP exchange decoder, request and response: arbitrary header lines put
// into well-formed messages (so that the parser reaches the header callbacks on nearly every input,
// which random streams seldom do), with arbitrary bodies, fed in segments of a chosen size.
// Input: a method byte, a status byte, a segment-size byte, then four parts separated by 0 bytes:
// the request's header lines, the response's header lines, the response body, the request body.
// Checks, besides memory safety: the kept texts stay within their bounds, and the user taken from
// Basic credentials never carries the password (nothing after the first ':').
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/es_http_exchange.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view part(std::string_view& rest) {
  std::string_view p = rest.substr(0, rest.find('\0'));
  rest.remove_prefix(std::min(rest.size(), p.size() + 1));
  return p;
}

// Header lines as given, each ending with CRLF.
std::string lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // an empty line would end the head early
    out.append(line).append("\r\n");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::proto;
  if (size < 3) return 0;
  static const char* methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE"};
  static const int statuses[] = {200, 201, 204, 304, 400, 404, 429, 500, 503, 100};
  const char* method = methods[data[0] % 5];
  const int status = statuses[data[1] % 10];
  const size_t segment = data[2] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string_view reqHeaders = part(rest), rspHeaders = part(rest), rspBody = part(rest), reqBody = rest;

  std::string request = std::string(method) + " /logs-2024.05/_search?size=10 HTTP/1.1\r\nHost: es\r\n" +
                        lines(reqHeaders) + "Content-Length: " + std::to_string(reqBody.size()) + "\r\n\r\n" +
                        std::string(reqBody);
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + lines(rspHeaders);
  if (status == 100) response += "\r\nHTTP/1.1 200 OK\r\n";
  response += "Content-Length: " + std::to_string(rspBody.size()) + "\r\n\r\n" + std::string(rspBody);

  constexpr int64_t kDigest = 512, kText = 1024;
  qz::http::Tally tally;
  EsHttpExchangeDecoder d(EsHttpSettings{.maxDigestLength = kDigest, .maxTextLength = kText}, tally,
                          [&](const EsHttpEventRecord& r) {
                            // The text may run 4 bytes over, room for the sampler to cut it at a
                            // character start.
                            check(r.digest.size() <= size_t(kDigest) && r.text.size() <= size_t(kText) + 4);
                            check(r.user.size() <= 256 && r.user.find(':') == std::string::npos);
                            check(r.applicationName.size() <= 256);
                          });
  int64_t ms = 0;
  uint32_t seq[2] = {1000, 900000};  // next byte of the request and of the response stream
  auto feed = [&](const std::string& bytes, bool isRequest) {
    for (size_t at = 0; at < bytes.size(); at += segment) {
      auto ts = qz::capture::Timestamp(std::chrono::milliseconds(++ms));
      std::span<const uint8_t> seg(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                   std::min(segment, bytes.size() - at));
      uint32_t& own = seq[isRequest ? 0 : 1];
      qz::http::Segment s{ts, own, seq[isRequest ? 1 : 0], seg};
      own += uint32_t(seg.size());
      if (isRequest) d.Request(s);
      else d.Response(s);
    }
  };
  // Twice over one connection: the second exchange reuses the buffers the first one left.
  for (int round = 0; round < 2; ++round) {
    feed(request, true);
    feed(response, false);
  }
  check(d.Pending() <= qz::http::ExchangeDecoder::kMaxPending);
  d.Clear();
  check(qz::http::MessageCharge::InUse() == 0);  // a cleared connection holds no share of the message budget
  return 0;
}
