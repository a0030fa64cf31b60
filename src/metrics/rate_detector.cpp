#include "metrics/rate_detector.h"

#include <algorithm>
#include <string>

#include "log/ts.h"

namespace qz::metrics {

Detector Detector::New(double threshold, int64_t now) {
  Detector d;
  d.threshold_ = threshold;
  d.startingTime_ = now;
  return d;
}

Detector Detector::New(double threshold) { return New(threshold, log::Now()); }

void Detector::Inc(int64_t t, double value) {
  if (t / kBucketWidth != currentTime_ / kBucketWidth) {
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    double old = previousAvgRate_;
    previousAvgRate_ = numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += value;
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

bool Detector::Primed(int64_t now) const {
  int64_t buckets = (now - startingTime_) / kBucketWidth;
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

bool Detector::Primed() const { return Primed(log::Now()); }

namespace tagrate {

runtime::Result<Detector> Detector::NewDetector(uint64_t capacity, uint32_t timeThreshold, double rate, int64_t now) {
  double wanted = (rate + rate) * timeThreshold;
  auto c = wanted > 0 ? static_cast<uint64_t>(std::min(wanted, 1e18)) : uint64_t{0};
  auto sketch = lastseen32p::Sketch::NewSketch(std::max(capacity, c));
  if (!sketch) return sketch.error();
  return Detector(std::move(*sketch), metrics::Detector::New(rate, now), timeThreshold);
}

runtime::Result<Detector> Detector::NewDetector(uint64_t capacity, uint32_t timeThreshold, double rate) {
  return NewDetector(capacity, timeThreshold, rate, log::Now());
}

void Detector::AddTag(std::string_view name, std::string_view value, uint32_t now) {
  std::string key;
  key.reserve(name.size() + 1 + value.size());
  key.append(name).append("=").append(value);
  auto found = sketch_.LookupAndUpdate(Crc64(key), now);
  if (found.State == kSketchPresent && now - found.Time < timeThreshold_) return;
  rateDetector_.Inc(now, 1);
}

}  // namespace tagrate
}  // namespace qz::metrics
