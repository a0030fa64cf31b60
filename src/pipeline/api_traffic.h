#pragma once
// The agent's own API traffic as telemetry: once a tick, the API client's request and byte
// counters as totals, their growth since the last sample as counters, and the bytes sent per
// path segment.
#include <cstdint>
#include <string_view>

#include "health/checkin.h"
#include "runtime/chan.h"
#include "runtime/ticker.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// At every tick, with N the scrubbed agent name, sends "agents.N.api.total.req_count" and
// "agents.N.api.total.bytes_sent" (type d), "agents.all.api.total.bytes_sent" and
// "agents.all.api.total.req_count" (type c: the growth since the last sample that carried them,
// only when they grew) and "agents.N.api.<segment>.bytes_sent" per path segment (type d); then
// reports `state` healthy. Runs until the tick queue is closed.
void GetApiTraffic(telemetry::SampleChan& samples, uint64_t hostId, std::string_view agentName,
                   runtime::Chan<runtime::Tick>& ticks, health::checkin::State& state);

}  // namespace qz::pipeline
