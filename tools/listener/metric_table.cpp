#include "metric_table.h"

#include <algorithm>
#include <bit>

namespace qz::listen {

double Metric::ShownCount(int64_t now) const {
  bool newestComplete = now >= int64_t(sumTs) + 2;
  if (newestComplete || prevSumTs == 0) return sum;
  return prevSum;
}

int Metric::Activity(int64_t now, int window) const {
  int64_t age = now - activityAt;
  if (age >= 64 || age < 0) return 0;
  uint64_t bits = activity << age;
  if (window < 64) bits &= (uint64_t(1) << window) - 1;
  return std::popcount(bits);
}

void MetricTable::Add(const telemetry::aggregator::Decoded& d, int64_t now) {
  Key key{d.Host, std::string(d.Name)};
  auto it = metrics_.find(key);
  bool fresh = it == metrics_.end();
  if (fresh) {
    if (metrics_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    it = metrics_.emplace(std::move(key), Metric{}).first;
  }
  Metric& m = it->second;
  bool changed = fresh || (d.Type == 'c' ? d.Value != 0 : d.Value != m.last || d.Type != m.type);
  if (!fresh && d.Timestamp != m.lastTs) {
    m.prev = m.last;
    m.prevTs = m.lastTs;
    m.hasPrev = true;
  }
  if (d.Type == 'c') {
    if (d.Timestamp != m.sumTs) {
      m.prevSum = m.sum;
      m.prevSumTs = m.sumTs;
      m.sum = 0;
      m.sumTs = d.Timestamp;
    }
    m.sum += d.Value;
    m.total += d.Value;
  }
  m.type = d.Type;
  m.last = d.Value;
  m.lastTs = d.Timestamp;
  m.arrived = now;
  if (changed) {
    int64_t shift = now - m.activityAt;
    if (shift < 0) shift = 0;  // the clock went back: count it in the newest second
    m.activity = shift >= 64 ? 0 : m.activity << shift;
    m.activity |= 1;
    m.activityAt = std::max(m.activityAt, now);
  }
}

void MetricTable::Forget(int64_t now, int64_t forgetAfter) {
  std::erase_if(metrics_, [&](const auto& entry) { return now - entry.second.arrived >= forgetAfter; });
}

bool MatchesPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const auto& p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace qz::listen
