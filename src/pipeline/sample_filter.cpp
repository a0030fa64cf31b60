#include "pipeline/sample_filter.h"

#include <algorithm>

#include "log/log.h"
#include "telemetry/agent_common.h"

namespace qz::pipeline {

namespace {

uint32_t unixSeconds(Clock::time_point now) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

runtime::Result<std::unique_ptr<RE2>> compile(const std::string& pattern, const char* what) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return runtime::Error(std::string(what) + re->error());
  return re;
}

bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    out += out.empty() ? "[" : "|";
    out += name;
  };
  add(bits_ & DROP, "DROP");
  add(bits_ & SAMPLE, "SAMPLE");
  add(bits_ & IMPORTANT, "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(bits_ & RATELIMITED, "RATELIMITED");
  return out.empty() ? "[]" : out + "]";
}

Result FilterChain::Check(Clock::time_point now, const query::QueryEvent& event) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    if (r.Drop()) break;
  }
  return r;
}

Result EligibleFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  const std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return r.With(Result::DROP);
  if (event.TextIsEmpty()) r = r.With(Result::UNIMPORTANT);
  for (const auto& t : event.Tags())
    if (t.Name == "qzopts" && t.Value == "sampleexplain") return r.With(Result::DROP);
  return r;
}

Result LongRunningFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  auto d = event.Duration().count();
  double seconds = static_cast<double>(d) / 1e9;
  if (threshold_ < seconds) return r.With(Result::SAMPLE | Result::IMPORTANT);
  if (d == 0 || d == 1000) return r.With(Result::UNIMPORTANT);  // durations that stand for "unknown"
  return r;
}

runtime::Result<std::unique_ptr<ProbabilityFilter>> ProbabilityFilter::New(double sampleInterval, uint64_t slots,
                                                                           uint64_t seed) {
  auto sketch = metrics::lastseen32::Sketch::NewSketch(slots);
  if (!sketch) return sketch.error();
  return std::unique_ptr<ProbabilityFilter>(new ProbabilityFilter(sampleInterval, std::move(*sketch), seed));
}

Result ProbabilityFilter::Check(Clock::time_point now, const query::QueryEvent& event, Result r) {
  const uint64_t id = event.QueryID();
  const uint32_t nowS = unixSeconds(now);
  const uint32_t last = sketch_.Lookup(id);
  if (last == nowS) return r;
  const double gap = static_cast<double>(nowS - last);
  if (r.Unimportant() && gap < sampleInterval_) return r;
  double u = std::uniform_real_distribution<double>(0, 1)(random_);
  if (gap / sampleInterval_ >= 1 - u) {
    if (rateLimitTime_ != nowS) {
      rateLimitTime_ = nowS;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(Result::SAMPLE);
    }
  }
  sketch_.Update(id, nowS);
  return r;
}

Result ErrorFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  if (!event.Error().empty() || event.Warnings() != 0) return r.With(Result::SAMPLE | Result::IMPORTANT);
  if (event.QueryID() == telemetry::SpecialIds().MalformedQuery)
    return event.TextIsEmpty() ? r.With(Result::DROP) : r.With(Result::SAMPLE | Result::IMPORTANT);
  return r;
}

runtime::Result<std::unique_ptr<Filter>> NewLimitFilter(int64_t max) {
  if (max <= 0) return std::unique_ptr<Filter>();
  auto sketch = metrics::lastseen32::Sketch::NewSketch(static_cast<uint64_t>(max));
  if (!sketch) return sketch.error();
  auto capped = static_cast<uint32_t>(std::min<int64_t>(max, UINT32_MAX));
  return std::unique_ptr<Filter>(new LimitFilter(std::move(*sketch), capped));
}

Result LimitFilter::Check(Clock::time_point now, const query::QueryEvent& event, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audited = r.Audit();
  uint32_t& budget = audited ? auditedRemaining_ : remaining_;
  const auto minute = static_cast<uint32_t>(unixSeconds(now) / 60);
  const uint64_t id = event.QueryID();
  if (last_ != minute) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", id, event.Action());
    return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
  }
  if (!audited) {
    if (sampled_.Lookup(id) == last_) return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
    sampled_.Update(id, last_);
  }
  --budget;
  return r;
}

runtime::Result<std::unique_ptr<AuditFilter>> AuditFilter::New(const std::string& pattern) {
  auto re = compile(pattern, "Invalid audit pattern: ");
  if (!re) return re.error();
  auto sketch = metrics::lastseen32::Sketch::NewSketch(128);
  if (!sketch) return sketch.error();
  return std::unique_ptr<AuditFilter>(new AuditFilter(std::move(*sketch), std::move(*re)));
}

Result AuditFilter::Check(Clock::time_point now, const query::QueryEvent& event, Result r) {
  const uint64_t id = event.QueryID();
  if (!audited_.contains(id)) {
    if (!matches(*pattern_, event.Text())) return r;
    audited_.insert(id);
  }
  const uint32_t nowS = unixSeconds(now);
  if (sampled_.Lookup(id) >= nowS) return r.With(Result::IMPORTANT | Result::AUDIT | Result::RATELIMITED);
  sampled_.Update(id, nowS);
  return r.With(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT);
}

runtime::Result<std::unique_ptr<AuditFirst>> AuditFirst::New(uint64_t slots) {
  auto sketch = metrics::lastseen32::Sketch::NewSketch(slots);
  if (!sketch) return sketch.error();
  return std::unique_ptr<AuditFirst>(new AuditFirst(std::move(*sketch)));
}

Result AuditFirst::Check(Clock::time_point now, const query::QueryEvent& event, Result r) {
  // The key of the (query, user) pair: the id's eight bytes, big-endian, then the user.
  const uint64_t id = event.QueryID();
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id >> (56 - 8 * i));
  bytes += event.User();
  const uint64_t key = telemetry::QueryIdOfText(bytes);

  const uint32_t nowS = unixSeconds(now);
  uint32_t oldest = UINT32_MAX;
  for (size_t row = 0; row < metrics::kSketchRows; ++row) {
    uint32_t& slot = sketch_.Slot(row, key);
    oldest = std::min(oldest, slot);
    slot = nowS;
  }
  if (nowS - oldest < 3600) return r;
  return r.With(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT);
}

Result DebugQueriesFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  return ids_.contains(event.QueryID()) ? r.With(Result::SAMPLE | Result::IMPORTANT) : r;
}

Result DropUnsampledFilter::Check(Clock::time_point, const query::QueryEvent&, Result r) {
  return r.Sample() ? r : r.With(Result::DROP);
}

Result DropLumenorQueriesFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  return event.Text().find("sampleexplain") != std::string_view::npos ? r.With(Result::DROP) : r;
}

runtime::Result<std::unique_ptr<PatternFilter>> PatternFilter::New(const std::string& whitelist,
                                                                   const std::string& blacklist) {
  std::unique_ptr<RE2> w, b;
  if (!whitelist.empty()) {
    auto re = compile(whitelist, "Invalid whitelist pattern: ");
    if (!re) return re.error();
    w = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = compile(blacklist, "Invalid blacklist pattern: ");
    if (!re) return re.error();
    b = std::move(*re);
  }
  return std::unique_ptr<PatternFilter>(new PatternFilter(std::move(w), std::move(b)));
}

Result PatternFilter::Check(Clock::time_point, const query::QueryEvent& event, Result r) {
  if (!whitelist_ && !blacklist_) return r;
  const std::string_view text = event.Text();
  bool allowed = !(blacklist_ && matches(*blacklist_, text));
  if (allowed && whitelist_) allowed = matches(*whitelist_, text);
  return allowed ? r : r.With(Result::DROP);
}

}  // namespace qz::pipeline
