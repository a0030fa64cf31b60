#pragma once
// The reporting group: the sample queue (capacity 400) and the aggregator sender that empties it
// (a drain in dry-run), and the samplers fed from outside the capture and the query pipeline: the
// API traffic counter, the Elasticsearch decoder statistics, the login events (queue of 64, sent
// by handlers that detect logins) and the SYN-to-response times (queue of 64, sent by the
// sniffers; only when asked for).
//
// Its stop ends every periodic task of the run: the login sampler first, then the run's ticker,
// whose finish says that every subscriber has given up its ticks and sent its last sample; only
// then is the sample queue closed and the sender awaited, so that the last samples still reach
// the aggregator.
#include <memory>

#include "agent/task_group.h"
#include "http/exchange_decoder.h"
#include "pipeline/statistics.h"
#include "tcp/connection_sniffer.h"
#include "telemetry/aggregator_senders.h"
#include "telemetry/sample.h"

namespace qz::agent {

class ReportingGroup : public TaskGroup {
 public:
  // `decoderTally` counts what the capture's handlers could not follow, for their statistics.
  ReportingGroup(const RunContext& run, bool synResponseSampling, std::shared_ptr<const http::Tally> decoderTally);

  void Start() override;
  void Stop() override;

  const std::shared_ptr<telemetry::SampleChan>& Samples() const { return samples_; }
  // Absent unless SYN-response sampling was asked for.
  const std::shared_ptr<tcp::SynResponseChan>& SynResponses() const { return synResponses_; }

 private:
  const RunContext& run_;
  const std::shared_ptr<const http::Tally> decoderTally_;
  std::shared_ptr<telemetry::SampleChan> samples_;
  std::shared_ptr<tcp::SynResponseChan> synResponses_;
  std::shared_ptr<pipeline::LoginEventChan> loginEvents_;
  pipeline::LoginEventPlace loginEventPlace_;
  std::shared_ptr<runtime::Chan<bool>> loginEventsDone_;
  std::shared_ptr<telemetry::aggregator::FinishedChan> senderFinished_;
};

}  // namespace qz::agent
