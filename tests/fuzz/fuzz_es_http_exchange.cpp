// The HTTP exchange decoder fed arbitrary request and response streams in arbitrary segments. The
// input is a script: each step is a byte choosing the call (request data, response data, an
// incomplete message in either direction, a connection that starts over) and, for data, a length
// byte, a byte that moves the segment's sequence number (a gap, a retransmission) and that many
// bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/es_http_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::proto;
  size_t events = 0;
  qz::http::Tally tally;
  EsHttpExchangeDecoder d(
      EsHttpSettings{.maxDigestLength = 256, .maxTextLength = 512}, tally, [&](const EsHttpEventRecord& r) {
        ++events;
        if (r.digest.size() > 256 || r.text.size() > 512 + 4) __builtin_trap();
        // The queued event holds a copy of every text in its own block.
        auto e = EsHttpEvent::Make(r);
        if (e->Action() != r.action || e->Verb() != r.verb || e->Database() != r.database || e->Origin() != r.origin ||
            e->User() != r.user || e->ApplicationName() != r.applicationName || e->Digest() != r.digest ||
            e->Text() != r.text || e->TextEmptyReason() != r.textEmptyReason || e->Error() != r.error ||
            (!r.digest.empty() && e->record().digest.data() == r.digest.data()))
          __builtin_trap();
      });
  uint32_t seq[2] = {0xFFFFFF00u, 1000};
  int64_t ms = 0;
  for (size_t i = 0; i < size;) {
    uint8_t op = data[i++] % 5;
    auto ts = qz::capture::Timestamp(std::chrono::milliseconds(++ms));
    if (op <= 1) {
      size_t n = i < size ? data[i++] : 0;
      int8_t shift = i < size ? static_cast<int8_t>(data[i++]) : 0;
      n = std::min(n, size - i);
      std::span<const uint8_t> seg(data + i, n);
      i += n;
      // Mostly in order; a shift steps back (a retransmission) or ahead (a gap).
      uint32_t& own = seq[op];
      if (shift < -100 || shift > 100) own += static_cast<uint32_t>(shift);
      qz::http::Segment s{ts, own, seq[1 - op], seg};
      own += static_cast<uint32_t>(n);
      if (op == 0) d.Request(s);
      else d.Response(s);
    } else if (op == 2) {
      d.RequestIncomplete();
    } else if (op == 3) {
      d.ResponseIncomplete();
    } else {
      d.Clear();
    }
    if (d.Pending() > qz::http::ExchangeDecoder::kMaxPending) __builtin_trap();
  }
  // Whatever happened, a connection that starts over holds no share of the message budget.
  d.Clear();
  if (qz::http::MessageCharge::InUse() != 0) __builtin_trap();
  (void)events;
  return 0;
}
