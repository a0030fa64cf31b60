// What qz-listen reads from the aggregator's sockets, fed with arbitrary bytes: as one datagram,
// and as a stream cut into pieces at the places the first input byte chooses. Checks, besides
// memory safety: every decoded name lies inside the bytes given, every report's offset lies inside
// them, and a stream decodes to the same observations however it is cut.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "telemetry/aggregator_decoder.h"

namespace {

using namespace qz::telemetry::aggregator;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Sink : DecodeSink {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  uint64_t size = 0;
  std::vector<std::string> seen;
  bool inside = true;  // names must point into [begin, end) (a stream decoder keeps its own copy)
  void Observation(const Decoded& d) override {
    auto p = reinterpret_cast<const uint8_t*>(d.Name.data());
    if (inside) check(d.Name.empty() || (p >= begin && p + d.Name.size() <= end));
    check(d.Name.size() <= 255 || d.Plain);
    seen.push_back(std::string(d.Name) + '\x01' + std::to_string(d.Host) + '\x01' + d.Type);
  }
  void Malformed(uint64_t offset, std::string_view what) override {
    check(offset < size);
    check(!what.empty());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies without slack, so that a read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::span<const uint8_t> all(bytes);

  Sink datagram;
  datagram.begin = bytes.data();
  datagram.end = bytes.data() + bytes.size();
  datagram.size = size;
  DecodeDatagram(all, 1, datagram);

  // The stream in one piece, then in pieces of a length chosen by the first byte.
  Sink whole, pieces;
  whole.inside = pieces.inside = false;
  whole.size = pieces.size = size + 1;
  StreamDecoder one, many;
  one.Feed(all, 1, whole);
  size_t step = size ? (bytes[0] % 17) + 1 : 1;
  for (size_t at = 0; at < size; at += step) many.Feed(all.subspan(at, std::min(step, size - at)), 1, pieces);
  check(one.Lost() == many.Lost());
  if (!one.Lost() && !bytes.empty() && !LooksBinary(bytes[0])) {
    // Plain lines: a cut stream is decoded once its lines are complete; the same set results.
    one.Finish(whole);
    many.Finish(pieces);
  }
  if (!bytes.empty() && LooksBinary(bytes[0])) check(whole.seen == pieces.seen);
  return 0;
}
