#pragma once
// The sample a reporting task fills at one tick.
#include <chrono>
#include <cstdint>

#include "log/ts.h"
#include "runtime/ticker.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// An empty sample of `hostId` stamped with the tick's Unix second (truncated to 32 bits).
inline telemetry::Sample TickSample(uint64_t hostId, runtime::Tick tick) {
  telemetry::Sample s;
  s.Host = hostId;
  s.Timestamp = static_cast<log::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count());
  return s;
}

}  // namespace qz::pipeline
