#pragma once
// Query sampling and digest tracking. SampleStats reads every query event (the fan-out's lossy
// output), offers its digest to the digest queue, runs the sample filters and hands the chosen
// samples to the metrics-agent link; it reports the fate of each as a state code, which
// TrackSamplesDigests counts and reports once a second while watching the rate of new digests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api/client.h"
#include "pipeline/digest_queue.h"
#include "pipeline/metrics_link.h"
#include "pipeline/sample_filter.h"
#include "query/query_event.h"
#include "runtime/ticker.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// What happened to a sample or a digest.
enum SampleDigestState : uint8_t {
  kSampleSent = 0,
  kSampleFailedSend = 1,
  kSampleAudit = 2,
  kSampleImportant = 3,
  kSampleRateLimited = 4,
  kSampleDropped = 5,
  kDigestSent = 6,
  kDigestDiscarded = 7,
};
using SampleDigestStateChan = runtime::Chan<uint8_t>;

// The options the sampling side reads.
struct SamplingSettings {
  uint64_t HostId = 0;
  std::string AgentMetricName = "qz_es_query";
  bool DryRun = false;
  double SampleMinFamilyTime = 1;  // seconds
  double SampleInterval = 360;     // seconds
  uint64_t MaxSampleSlots = 7500;
  int64_t SampleRateLimit = 120;
  std::string AuditPattern;
  bool EnableAuditFirstFilter = false;
  std::set<uint64_t> DebugQueries;
  std::string WhitelistPattern, BlacklistPattern;
  int64_t MaxSampleLength = 4096;
  int64_t MaxImportantSampleLength = 16384;
  double MaxAvgDigestRate = 10;
  // The time the digest-rate detector counts in; the wall clock by default.
  std::function<std::chrono::system_clock::time_point()> Clock = std::chrono::system_clock::now;
};

// The chain of sample filters for these settings. Fails on an invalid pattern or a sketch size
// above what sketches support.
runtime::Result<FilterChain> BuildFilterChain(const SamplingSettings& settings);

// Returns when the events end. `querySamples` is absent when sampling is disabled, `states`
// when nobody counts them.
void SampleStats(query::QueryEventChan& events, DigestQueue& digestQueue, QuerySampleChan* querySamples,
                 SampleDigestStateChan* states, bool markDigestTruncation, const SamplingSettings& settings);

// Returns when the states or the ticks end.
void TrackSamplesDigests(SampleDigestStateChan& states, runtime::Chan<runtime::Tick>& ticks,
                         telemetry::SampleChan& samples, const SamplingSettings& settings);

}  // namespace qz::pipeline
