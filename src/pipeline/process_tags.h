#pragma once
// The query tag task: filters the tags the family metrics offer by the allow and deny lists,
// drops the ones already sent (a fixed-size set sketch remembers them) and sends the rest to the
// API about once a minute, at most one send at a time. The batch allowance grows from 300 to 3000
// tags a period over the first sixty sends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "metrics/family_metrics.h"
#include "runtime/ticker.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// Told about every batch of tags handed to the sender.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

// Tag names let through: with a non-empty allow list only those in it, else all but those in the
// deny list.
struct TagLists {
  std::set<std::string> Allow;
  std::set<std::string> Deny{"uuid"};
  bool Denied(const std::string& key) const { return Allow.empty() ? Deny.contains(key) : !Allow.contains(key); }
};

struct TagSettings {
  uint64_t HostId = 0;
  TagLists Lists;
  uint64_t MaxTagSlots = 1000000;  // keys of the sent-tag sketch
  // The first period, and the mean of the later ones (each 0.9 to 1.1 times it). The product keeps
  // 60 s; the integration tests, whose agent runs for a few seconds only, set 0 (hidden option
  // query-tags-period), which sends at every tick that finds tags pending.
  std::chrono::seconds Period{60};
  // The time of the start, of every tick and of the period ends; the wall clock by default.
  std::function<std::chrono::system_clock::time_point()> Clock = std::chrono::system_clock::now;
};

inline constexpr uint32_t kTagBatchStart = 300, kTagBatchMax = 3000, kTagBatchStep = (3000 - 300) / 60;

// Returns when either queue is closed, after a send still running has finished (the API
// client's timeout bounds the wait). `apiClient` and `samples` may be absent.
void ProcessTags(metrics::QueryTagChan& queryTags, runtime::Chan<runtime::Tick>& ticks,
                 std::shared_ptr<api::Client> apiClient, ResultReporter& reporter, const std::string& agentName,
                 telemetry::SampleChan* samples, const TagSettings& settings);

// PUT /queries with the list; failures are logged ("can't update tags: ...").
void sendTags(const std::vector<api::Query>& list, api::Client& apiClient);

}  // namespace qz::pipeline
