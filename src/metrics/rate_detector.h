#pragma once
// Rate detectors: the average rate of something per 90-second bucket (aligned to Unix time), and
// whether it has stayed at or above a threshold for three bucket changes running. The digest
// tracker watches new digests with one; the family-metrics task watches new query tags with the
// tag-rate detector, which counts a tag only when it is new or unseen for a minute.
#include <cstdint>
#include <string_view>

#include "metrics/sketch.h"

namespace qz::metrics {

class Detector {
 public:
  // `now` is Unix seconds.
  static Detector New(double threshold, int64_t now);
  static Detector New(double threshold);

  // Counts `value` at Unix second `t`.
  void Inc(int64_t t, double value);
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  // The last bucket's average, held just below the threshold until the high rate is confirmed.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }
  // Two buckets have passed without a high rate, or four in any case.
  bool Primed(int64_t now) const;
  bool Primed() const;

  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }

  static constexpr int64_t kBucketWidth = 90;

 private:
  double threshold_ = 0;
  int64_t startingTime_ = 0;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

namespace tagrate {

class Detector {
 public:
  // A sketch for max(capacity, 2 * rate * timeThreshold) tags; fails as the sketch does.
  static runtime::Result<Detector> NewDetector(uint64_t capacity, uint32_t timeThreshold, double rate, int64_t now);
  static runtime::Result<Detector> NewDetector(uint64_t capacity, uint32_t timeThreshold, double rate);

  // Counts the tag unless it was seen less than timeThreshold seconds before `now`.
  void AddTag(std::string_view name, std::string_view value, uint32_t now);
  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed(int64_t now) const { return rateDetector_.Primed(now); }
  bool Primed() const { return rateDetector_.Primed(); }
  double RealRate() const { return rateDetector_.RealRate(); }

 private:
  Detector(lastseen32p::Sketch sketch, metrics::Detector rate, uint32_t timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(rate), timeThreshold_(timeThreshold) {}

  lastseen32p::Sketch sketch_;
  metrics::Detector rateDetector_;
  uint32_t timeThreshold_;
};

}  // namespace tagrate
}  // namespace qz::metrics
