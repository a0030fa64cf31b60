#pragma once
// The health group: what the agent tells the operator and the API about itself. The signal
// handler, the configuration report, the query log and its flusher, the profiler, the check-ins
// (the first one and the start-up event at once, then the periodic sender) and the features with
// their publisher. The query log opens before the first check-in so that its warning comes
// first, and closes last, when nothing writes to it any more.
#include <memory>

#include "agent/task_group.h"
#include "health/features.h"
#include "log/query_log.h"

namespace qz::agent {

class HealthGroup : public TaskGroup {
 public:
  explicit HealthGroup(const RunContext& run) : run_(run) {}

  void Start() override;
  // Flushes and closes the query log; the periodic tasks end with the ticker.
  void Stop() override;

  // "Query Metrics": mirrors the capture's check-in state. Registered by Start.
  const std::shared_ptr<health::features::Feature>& QueryMetrics() const { return queryMetrics_; }

 private:
  void ReportConfiguration();
  void OpenQueryLog();
  void InitFeatures();

  const RunContext& run_;
  // The run's features, published by a task that may outlive the group.
  const std::shared_ptr<health::features::Registry> features_ = std::make_shared<health::features::Registry>();
  std::shared_ptr<log::QueryLog> queryLog_;
  std::shared_ptr<health::features::Feature> queryMetrics_;
};

}  // namespace qz::agent
