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

// A merged value's rank lies between its neighbours': above everything before it and no higher
// than its successor's highest possible rank, so it inherits the successor's uncertainty (less
// itself). That is exact, where the error allowed at its rank would be far too loose below the
// target, and a query that trusts such ranks stops at the first of them.
void Stream::merge(const std::vector<Sample>& samples) {
  merged_.clear();
  merged_.reserve(summary_.size() + samples.size());
  size_t i = 0;
  for (const Sample& s : samples) {
    for (; i < summary_.size() && summary_[i].Value <= s.Value; ++i) merged_.push_back(summary_[i]);
    double delta = i < summary_.size() ? summary_[i].Width + summary_[i].Delta - 1 : 0;
    merged_.push_back(Sample{s.Value, s.Width, delta});
    n_ += s.Width;
  }
  merged_.insert(merged_.end(), summary_.begin() + static_cast<std::ptrdiff_t>(i), summary_.end());
  summary_.swap(merged_);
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

// Every element's rank is known to lie between the widths through it and that plus its Delta:
// the answer is the element whose range strays least from the target rank.
double Stream::querySummary(double q) const {
  const double target = q * n_;
  double rank = 0, best = std::numeric_limits<double>::infinity(), answer = summary_[0].Value;
  for (const Sample& c : summary_) {
    rank += c.Width;
    double off = std::max(target - rank, rank + c.Delta - target);
    if (off < best) {
      best = off;
      answer = c.Value;
    }
  }
  return answer;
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
