// Arbitrary value sequences through the quantile stream and the sketches: no crash, memory fixed
// by construction, and the 99th percentile within its error bound of the exact answer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "metrics/quantile_stream.h"
#include "metrics/sketch.h"

using namespace qz::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = Stream::NewTargeted({0.99});
  auto seen = *lastseen32::Sketch::NewSketch(64);
  auto pairs = *lastseen32p::Sketch::NewSketch(64);
  auto members = *set::Sketch::NewSketch(64);
  std::vector<double> values;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    uint64_t bits;
    std::memcpy(&bits, data + at, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    stream.Insert(v);
    if (!std::isnan(v)) values.push_back(v);
    auto now = static_cast<uint32_t>(bits >> 32);
    if (seen.Lookup(bits) == 0) seen.Update(bits, now);
    auto found = pairs.LookupAndUpdate(bits, now);
    if (found.State == kSketchNew && found.Time != 0) abort();
    auto state = members.Update(bits);
    if (members.Update(bits) != kSketchPresent) abort();  // just stored in every row
    if (state > kSketchPresent) abort();
    setbyte::Update(members, std::string_view(reinterpret_cast<const char*>(data + at), 8));
  }
  double got = stream.Query(0.99);
  if (values.empty()) {
    if (got != 0) abort();
    return 0;
  }
  std::sort(values.begin(), values.end());
  double n = static_cast<double>(values.size());
  double lo = static_cast<double>(std::lower_bound(values.begin(), values.end(), got) - values.begin()) / n;
  double hi = static_cast<double>(std::upper_bound(values.begin(), values.end(), got) - values.begin()) / n;
  // Within epsilon and a quarter (see the accuracy test), and one rank for small counts.
  double tolerance = 1.25 * stream.Epsilon() + 1 / n;
  if (lo > 0.99 + tolerance || hi < 0.99 - tolerance) abort();
  return 0;
}
