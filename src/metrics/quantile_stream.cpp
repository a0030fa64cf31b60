#include "metrics/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz::metrics {

Stream Stream::NewTargeted(std::vector<double> quantiles) { return Stream(std::move(quantiles)); }

void Stream::Insert(double value) {
  if (std::isnan(value)) return;  // has no rank; it would also break the ordering of the sort
  buffer_.push_back(Sample{value, 1, 0});
  sorted_ = false;
  if (buffer_.size() >= kBufferCapacity) {
    flush();
    compress();
  }
}

void Stream::Reset() {
  summary_.clear();
  n_ = 0;
  buffer_.clear();
  sorted_ = true;
}

// The largest rank error allowed at rank r for the targets.
double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : quantiles_) {
    double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::sortBuffer() {
  if (sorted_) return;
  std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  sorted_ = true;
}

void Stream::flush() {
  sortBuffer();
  merge(buffer_);
  buffer_.clear();
}

void Stream::merge(const std::vector<Sample>& samples) {
  size_t i = 0;
  double r = 0;
  for (const Sample& s : samples) {
    for (; i < summary_.size() && summary_[i].Value <= s.Value; ++i) r += summary_[i].Width;
    if (i < summary_.size()) {
      summary_.insert(summary_.begin() + static_cast<std::ptrdiff_t>(i),
                      Sample{s.Value, s.Width, std::floor(invariant(r)) - 1});
      r += s.Width;  // the next incoming value ranks above this one
    } else {
      summary_.push_back(Sample{s.Value, s.Width, 0});
    }
    ++i;
    n_ += s.Width;
  }
}

void Stream::compress() {
  if (summary_.size() < 2) return;
  size_t xi = summary_.size() - 1;
  Sample x = summary_[xi];
  double r = n_ - 1 - x.Width;
  for (size_t k = summary_.size() - 1; k-- > 0;) {
    const Sample c = summary_[k];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      summary_[xi] = x;
      summary_.erase(summary_.begin() + static_cast<std::ptrdiff_t>(k));
      --xi;
    } else {
      x = c;
      xi = k;
    }
    r -= c.Width;
  }
}

double Stream::querySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &summary_[0];
  double r = 0;
  for (size_t k = 1; k < summary_.size(); ++k) {
    const Sample& c = summary_[k];
    r += p->Width;  // r is the rank through p when c is weighed
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

double Stream::Query(double q) {
  if (!summary_.empty()) {
    flush();
    return querySummary(q);
  }
  // Few values: the nearest rank, ceil(q * L), read straight off the sorted buffer.
  size_t l = buffer_.size();
  if (l == 0) return 0;
  double rank = std::isnan(q) ? 0 : std::clamp(std::ceil(static_cast<double>(l) * q), 0.0, static_cast<double>(l));
  auto index = static_cast<size_t>(rank);
  if (index > 0) --index;
  sortBuffer();
  return buffer_[index].Value;
}

}  // namespace qz::metrics
