#include "metrics/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz::metrics {

Stream Stream::NewTargeted(std::vector<double> quantiles) { return Stream(std::move(quantiles)); }

void Stream::Insert(double value) {
  if (std::isnan(value)) return;  // has no rank; it would also break the ordering of the sort
  buffer_.push_back(value);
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

// The next summary is built here and copied back; one per thread, since a stream belongs to one
// task and every family holding its own would cost memory per family.
std::vector<Stream::Sample>& Stream::scratch() {
  thread_local std::vector<Sample> next;
  return next;
}

void Stream::sortBuffer() {
  if (sorted_) return;
  std::sort(buffer_.begin(), buffer_.end());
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
void Stream::merge(const std::vector<double>& values) {
  std::vector<Sample>& next = scratch();
  next.clear();
  next.reserve(summary_.size() + values.size());
  size_t i = 0;
  for (double v : values) {
    for (; i < summary_.size() && summary_[i].Value <= v; ++i) next.push_back(summary_[i]);
    double delta = i < summary_.size() ? summary_[i].Width + summary_[i].Delta - 1 : 0;
    next.push_back(Sample{v, 1, delta});
  }
  n_ += static_cast<double>(values.size());
  next.insert(next.end(), summary_.begin() + static_cast<std::ptrdiff_t>(i), summary_.end());
  summary_.assign(next.begin(), next.end());
}

// Folds neighbours from the top down while the error allowed at their rank permits; the kept
// elements are gathered in one pass (in reverse) rather than erased one by one.
void Stream::compress() {
  if (summary_.size() < 2) return;
  std::vector<Sample>& next = scratch();
  next.clear();
  Sample x = summary_.back();
  double r = n_ - 1 - x.Width;
  for (size_t k = summary_.size() - 1; k-- > 0;) {
    const Sample c = summary_[k];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      next.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  next.push_back(x);
  std::reverse(next.begin(), next.end());
  summary_.assign(next.begin(), next.end());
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
  return buffer_[index];
}

}  // namespace qz::metrics
