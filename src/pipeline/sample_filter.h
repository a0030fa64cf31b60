#pragma once
// Sample filters: the chain that decides, event by event, whether the sampling task takes a
// full-text sample of a query. Each filter looks at the event and the verdict so far and returns
// a new verdict of flag bits; the chain stops at the first DROP.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "metrics/sketch.h"
#include "query/query_event.h"
#include "runtime/result.h"

namespace qz::pipeline {

class Result {
 public:
  static constexpr uint8_t DROP = 0x01, SAMPLE = 0x02, IMPORTANT = 0x04, AUDIT = 0x08, RATELIMITED = 0x10,
                           UNIMPORTANT = 0x20;
  constexpr Result(uint8_t bits = 0) : bits_(bits) {}
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (IMPORTANT | AUDIT)) == (IMPORTANT | AUDIT); }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  constexpr bool Unimportant() const { return (bits_ & UNIMPORTANT) && !(bits_ & IMPORTANT); }
  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
  constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ & ~bits)); }
  // "[PASSTHROUGH]", or the names of the flags, e.g. "[SAMPLE|IMPORTANT|AUDIT]".
  std::string String() const;
  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_;
};

using Clock = std::chrono::system_clock;

class Filter {
 public:
  virtual ~Filter() = default;
  // `now` is when the sampling task started the chain for this event.
  virtual Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) = 0;
};

class FilterChain {
 public:
  void Append(std::unique_ptr<Filter> f) {
    if (f) filters_.push_back(std::move(f));
  }
  Result Check(Clock::time_point now, const query::QueryEvent& event);
  size_t Size() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

class EligibleFilter : public Filter {
 public:
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;
};

class LongRunningFilter : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  double threshold_;
};

// Chooses a family with a probability that grows with the time since it was last considered,
// to certainty after a whole interval; at most five choices a second.
class ProbabilityFilter : public Filter {
 public:
  static runtime::Result<std::unique_ptr<ProbabilityFilter>> New(double sampleInterval, uint64_t slots, uint64_t seed);
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  ProbabilityFilter(double interval, metrics::lastseen32::Sketch sketch, uint64_t seed)
      : sampleInterval_(interval), sketch_(std::move(sketch)), random_(seed) {}
  double sampleInterval_;
  metrics::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0, rateLimitRemaining_ = 0;
  std::mt19937_64 random_;
};

class ErrorFilter : public Filter {
 public:
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;
};

// A per-minute budget of important samples, and at most one per family a minute.
class LimitFilter : public Filter {
 public:
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  friend runtime::Result<std::unique_ptr<Filter>> NewLimitFilter(int64_t max);
  LimitFilter(metrics::lastseen32::Sketch sampled, uint32_t max)
      : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}
  metrics::lastseen32::Sketch sampled_;
  uint32_t last_ = 0, remaining_, auditedRemaining_, max_;
};
// No filter (nothing to limit) when max <= 0.
runtime::Result<std::unique_ptr<Filter>> NewLimitFilter(int64_t max);

// Samples the families whose text matches a pattern, at most once a second each.
class AuditFilter : public Filter {
 public:
  // Fails with "Invalid audit pattern: " and the compiler's message.
  static runtime::Result<std::unique_ptr<AuditFilter>> New(const std::string& pattern);
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  AuditFilter(metrics::lastseen32::Sketch sampled, std::unique_ptr<RE2> pattern)
      : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}
  metrics::lastseen32::Sketch sampled_;
  std::set<uint64_t> audited_;
  std::unique_ptr<RE2> pattern_;
};

// Samples a query the first time in an hour that a user runs it.
class AuditFirst : public Filter {
 public:
  static runtime::Result<std::unique_ptr<AuditFirst>> New(uint64_t slots);
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  explicit AuditFirst(metrics::lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  metrics::lastseen32::Sketch sketch_;
};

class DebugQueriesFilter : public Filter {
 public:
  explicit DebugQueriesFilter(std::set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  std::set<uint64_t> ids_;
};

class DropUnsampledFilter : public Filter {
 public:
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;
};

// Drops the agent family's own explain queries.
class DropLumenorQueriesFilter : public Filter {
 public:
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;
};

class PatternFilter : public Filter {
 public:
  // Compiles the non-empty patterns; fails with "Invalid whitelist pattern: " or "Invalid blacklist
  // pattern: " and the compiler's message.
  static runtime::Result<std::unique_ptr<PatternFilter>> New(const std::string& whitelist,
                                                             const std::string& blacklist);
  Result Check(Clock::time_point now, const query::QueryEvent& event, Result r) override;

 private:
  PatternFilter(std::unique_ptr<RE2> w, std::unique_ptr<RE2> b) : whitelist_(std::move(w)), blacklist_(std::move(b)) {}
  std::unique_ptr<RE2> whitelist_, blacklist_;
};

}  // namespace qz::pipeline
