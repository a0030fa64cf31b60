#pragma once
// What qz-listen remembers of every metric it receives, shared by the live view and /metrics:
// the last value per host and name, counts of type `c` summed per second (several samples of one
// second each carry their own count) and since qz-listen started, how active each metric was in
// the last minute, and when it last arrived, so that metrics that stopped arriving are forgotten.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/aggregator_decoder.h"

namespace qz::listen {

struct Metric {
  char type = 0;
  double last = 0;      // the last value received
  uint32_t lastTs = 0;  // and the second it belongs to
  // Type `d`: the last value of the second before, for the change per second.
  double prev = 0;
  uint32_t prevTs = 0;
  bool hasPrev = false;
  // Type `c`: the sum of the newest second received and of the one before it.
  double sum = 0, prevSum = 0;
  uint32_t sumTs = 0, prevSumTs = 0;
  double total = 0;  // type `c`: every value received, summed
  // Bit i set: the metric changed (a `c` count other than 0, another value for the other types)
  // i seconds before `activityAt`.
  uint64_t activity = 0;
  int64_t activityAt = 0;
  int64_t arrived = 0;  // the local second it last arrived

  // The per-second count to show: the sum of the newest second once that second is complete (a
  // later one arrived, or `now` is 2 seconds past it: the agent's senders send a second's samples
  // within the next one), else the sum of the second before when there is one.
  double ShownCount(int64_t now) const;
  // Seconds with a change within the last `window` seconds (at most 64) before `now`.
  int Activity(int64_t now, int window = 60) const;
};

class MetricTable {
 public:
  using Key = std::pair<uint64_t, std::string>;  // host id, name

  explicit MetricTable(size_t capacity) : capacity_(capacity) {}

  // Records one observation that arrived at local second `now`. A new metric beyond the capacity
  // is dropped and counted.
  void Add(const telemetry::aggregator::Decoded& d, int64_t now);
  // Drops the metrics that did not arrive for `forgetAfter` seconds.
  void Forget(int64_t now, int64_t forgetAfter);

  const std::map<Key, Metric>& Metrics() const { return metrics_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t capacity_;
  std::map<Key, Metric> metrics_;
  uint64_t dropped_ = 0;
};

// Whether `name` begins with one of `prefixes` (no prefixes: every name).
bool MatchesPrefix(std::string_view name, const std::vector<std::string>& prefixes);

}  // namespace qz::listen
