#include "pipeline/api_traffic.h"

#include <string>

#include "api/client.h"
#include "pipeline/tick_sample.h"
#include "telemetry/names.h"

namespace qz::pipeline {

void GetApiTraffic(telemetry::SampleChan& samples, uint64_t hostId, std::string_view agentName,
                   runtime::Chan<runtime::Tick>& ticks, health::checkin::State& state) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  // Zero at start: the first sample carries the whole totals as growth.
  uint64_t lastBytes = 0, lastRequests = 0;
  while (auto tick = ticks.recv()) {
    api::Stats stats = api::GetStats();
    telemetry::Sample s = TickSample(hostId, *tick);
    s.Add(prefix + "total.req_count", static_cast<double>(stats.RequestCount), telemetry::kTypeTotal);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(stats.BytesSent), telemetry::kTypeTotal);
    if (stats.BytesSent > lastBytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.BytesSent - lastBytes),
            telemetry::kTypeCounter);
      lastBytes = stats.BytesSent;
    }
    if (stats.RequestCount > lastRequests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(stats.RequestCount - lastRequests),
            telemetry::kTypeCounter);
      lastRequests = stats.RequestCount;
    }
    for (const auto& [segment, bytes] : stats.BytesSentBySegment) {
      s.Add(prefix + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
            telemetry::kTypeTotal);
    }
    samples.send(std::move(s));
    state.Ok();
  }
}

}  // namespace qz::pipeline
