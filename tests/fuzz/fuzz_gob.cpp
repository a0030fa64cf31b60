// The record stream decoder on arbitrary bytes. The first byte chooses the case: bit 0 puts the
// descriptions of QuerySample (as this side's encoder writes them) before the input, so that
// value messages are read against known types; bit 1 decodes MetricAgentData instead of
// QuerySample. Every record decoded must encode again and decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telemetry/channel_records.h"
#include "telemetry/gob.h"

namespace {

using namespace qz::telemetry;

template <class R>
void Check(const R& rec) {
  gob::Encoder a, b;
  auto first = a.Encode(rec);
  if (!first) std::abort();
  std::string bytes(*first);
  gob::Decoder dec(gob::BytesSource(bytes));
  R back;
  if (dec.Decode(back)) std::abort();
  auto second = b.Encode(back);
  if (!second || *second != bytes) std::abort();
}

template <class R>
void DecodeAll(gob::Decoder& dec) {
  for (int i = 0; i < 64; ++i) {
    R rec;
    auto err = dec.Decode(rec);
    if (err == gob::ErrEOF()) return;
    if (!err) Check(rec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string stream;
  if (mode & 1) {
    gob::Encoder enc;
    stream = *enc.Encode(qz::api::QuerySample{});
  }
  stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  gob::Decoder dec(gob::BytesSource(stream));
  if (mode & 1) {
    qz::api::QuerySample described;
    if (dec.Decode(described)) std::abort();
  }
  if (mode & 2) DecodeAll<MetricAgentData>(dec);
  else DecodeAll<qz::api::QuerySample>(dec);
  return 0;
}
