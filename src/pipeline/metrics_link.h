#pragma once
// The link to the metrics agent of the same host: the dialling side of the peer-agent channel,
// which forwards query samples to the metrics agent and reads its connection-information records.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/thread_safety.h"
#include "runtime/chan.h"
#include "telemetry/channel_records.h"
#include "telemetry/peer_channel.h"

namespace qz::pipeline {

// The queue of query samples on their way to the metrics agent.
using QuerySampleChan = runtime::Chan<std::shared_ptr<api::QuerySample>>;
// Connection-information records from the metrics agent.
using MetricAgentDataChan = runtime::Chan<telemetry::MetricAgentData>;

// Where ConnectToMetrics leaves its channel's exit request for the driver. The driver may close
// it before the link has stored one (a shutdown right after start-up): the request is then closed
// as soon as it is stored.
class ExitRequestPlace {
 public:
  void Store(std::shared_ptr<runtime::Chan<bool>> request);
  // Closes the stored exit request, now or once it is stored; later calls do nothing.
  void Close();

 private:
  base::Mutex mu_;
  std::shared_ptr<runtime::Chan<bool>> request_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

// The socket the metrics agent listens on: runDir/<metricsAgentName>_<hostId>/ipc.
std::string MetricsSocketPath(std::string_view runDir, std::string_view metricsAgentName, uint64_t hostId);

// Runs the link until its channel has ended, then sends 1 on `quitSendSamples`. Without a query
// sample queue (sampling disabled) it only reads; without a sink the records read are dropped.
// The queues must outlive the call. The channel ends when the query sample queue closes or when
// the exit request stored in `exitRequest` is closed. The channel ("connectToMetrics") and its
// reader ("collectServerVars") and writer ("forwardSamples") report in `checkins`.
void ConnectToMetrics(QuerySampleChan* querySamples, runtime::Chan<int>& quitSendSamples, std::string_view runDir,
                      std::string_view metricsAgentName, uint64_t hostId, MetricAgentDataChan* conninfoSink,
                      ExitRequestPlace& exitRequest, std::shared_ptr<health::checkin::Table> checkins);

}  // namespace qz::pipeline
