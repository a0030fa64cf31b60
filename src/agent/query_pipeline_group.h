#pragma once
// The query pipeline group: the fan-out of the query event queue (capacity 1024) onto two outputs
// of the same capacity (0: family metrics, blocking; 1: sampling, which may drop unless
// block-fanout is set), the family-metrics task with its query tag queue (4096, when query tags
// are on) and tag task, the sampling task with its digest queue, the digest state queue
// (digest-queue-size) and its tracker, and the query sample queue (query event capacity / 10) with
// the link to the metrics agent that empties it (a drain in dry-run).
//
// Its stop follows the events downstream: closing the query event queue ends the fan-out and
// then the family-metrics and sampling tasks; once sampling has finished, nothing sends on the
// digest state and query sample queues, which are closed next, and the stop waits until the
// metrics link has sent what it held.
#include <memory>

#include "agent/task_group.h"
#include "metrics/family_metrics.h"
#include "pipeline/fan_out.h"
#include "pipeline/metrics_link.h"
#include "pipeline/sample_stats.h"
#include "query/query_event.h"
#include "telemetry/sample.h"

namespace qz::agent {

class QueryPipelineGroup : public TaskGroup {
 public:
  QueryPipelineGroup(const RunContext& run, std::shared_ptr<query::QueryEventChan> queryEvents,
                     std::shared_ptr<telemetry::SampleChan> samples);

  void Start() override;
  void Stop() override;

 private:
  void StartMetricsLink();
  void StartTags();
  void StartFamilyMetrics();
  void StartSampling();

  const RunContext& run_;
  const std::shared_ptr<query::QueryEventChan> queryEvents_;
  const std::shared_ptr<telemetry::SampleChan> samples_;
  std::shared_ptr<pipeline::QuerySampleChan> querySamples_;         // absent when sampling is disabled
  std::shared_ptr<runtime::Chan<int>> quitSendSamples_;             // absent when nothing answers on it
  std::shared_ptr<pipeline::ExitRequestPlace> metricsExitRequest_;  // absent in dry-run
  std::shared_ptr<pipeline::SampleDigestStateChan> digestStates_;
  std::shared_ptr<metrics::QueryTagChan> queryTags_;  // absent unless query tags are on
  std::shared_ptr<runtime::Chan<int>> sampleStatsFinished_;
  pipeline::FanOutResult fanOut_;
};

}  // namespace qz::agent
