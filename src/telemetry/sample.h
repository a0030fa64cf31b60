#pragma once
// One second of telemetry of one host: what every reporting task puts on the sample queue and the
// aggregator sender drains.
#include <cstdint>
#include <map>
#include <string>

#include "log/ts.h"
#include "runtime/chan.h"

namespace qz::telemetry {

// Type codes of a specimen.
inline constexpr char kTypeCounter = 'c';   // per-second counts
inline constexpr char kTypeTotal = 'd';     // cumulative counters
inline constexpr char kTypeGauge = 'g';     // rates and levels
inline constexpr char kTypeTiming = 't';    // durations in nanoseconds

// One named value.
struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = kTypeGauge;
  bool operator==(const Specimen&) const = default;
};

struct Sample {
  uint64_t Host = 0;         // host id given by the API; 0 when none is known
  log::Ts Timestamp = 0;     // the second the values belong to
  std::map<std::string, Specimen> Points;  // keyed by Specimen::Name

  // Stores a point under its own name.
  void Add(std::string name, double value, char type) {
    auto key = name;
    Points.insert_or_assign(std::move(key), Specimen{std::move(name), value, type});
  }
};

// The sample queue: every sampler sends, the aggregator sender receives.
using SampleChan = runtime::Chan<Sample>;
inline constexpr size_t kSampleQueueCapacity = 400;

}  // namespace qz::telemetry
