#include "metrics/family_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "runtime/strings.h"
#include "telemetry/agent_common.h"
#include "telemetry/names.h"

namespace qz::metrics {

using telemetry::ScrubMetricNameComponent;

void familyStats::Reset() {
  Count = 0;
  Duration = LockTime = 0;
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

histogram histogram::newHistogram(size_t minPadding, std::string minUnitStr, std::string maxUnitStr,
                                  std::vector<band> bands) {
  histogram h;
  size_t width = minPadding;
  for (const auto& b : bands) width = std::max(width, b.unitStr.size());
  h.padding_ = std::string(width, '0');
  h.minUnitStr_ = std::move(minUnitStr);
  bands.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnitStr});
  h.maxUnitStr_ = std::move(maxUnitStr);
  h.bands_ = std::move(bands);
  return h;
}

histogram histogram::Default() {
  std::vector<band> bands;
  for (auto [max, label] : std::initializer_list<std::pair<double, const char*>>{
           {0.0001, "100us"}, {0.0005, "500us"}, {0.001, "1000us"}, {0.005, "5000us"}, {0.01, "10000us"},
           {0.02, "20000us"}, {0.04, "40000us"}, {0.08, "80000us"}, {0.16, "160000us"}, {0.32, "320000us"},
           {0.64, "640000us"}, {1.0, "1000000us"}})
    bands.push_back(band{0, max, label});
  return newHistogram(9, "0us", "inf", std::move(bands));
}

void histogram::Add(double seconds) {
  if (!(seconds > 0.000001)) return;
  for (auto& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

std::string histogram::padded(const std::string& label) const {
  if (label.size() >= padding_.size()) return label;
  return padding_.substr(label.size()) + label;
}

void histogram::AddSpecimen(telemetry::Sample& sample) {
  std::string lower = padded(minUnitStr_);
  for (size_t i = 0; i < bands_.size(); ++i) {
    bool last = i + 1 == bands_.size();
    std::string upper = last ? bands_[i].unitStr : padded(bands_[i].unitStr);
    sample.Add("host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
               static_cast<double>(bands_[i].count), telemetry::kTypeCounter);
    bands_[i].count = 0;
    lower = std::move(upper);
  }
}

void addSpecimens(const std::string& prefix, bool withKind, familyStats& stats, telemetry::Sample& sample,
                  uint64_t scaling, const std::string& kind) {
  withKind = withKind && !kind.empty();
  const auto k = scaling;
  const auto sk = static_cast<int64_t>(scaling);
  auto put = [&](std::string_view suffix, double value) {
    std::string name;
    name.reserve(prefix.size() + suffix.size());
    name.append(prefix).append(suffix);
    sample.Add(std::move(name), value, telemetry::kTypeCounter);
  };
  auto putNonZero = [&](std::string_view suffix, uint64_t value) {
    if (value != 0) put(suffix, static_cast<double>(value * k));
  };
  if (stats.Count != 0) {
    put(".tput", static_cast<double>(stats.Count * k));
    if (stats.LockTime != 0) put(".lock_time_us", static_cast<double>(stats.LockTime * sk / 1000));
    put(".time_us", static_cast<double>(stats.Duration * sk / 1000));
    double p99 = stats.Quantiles.Query(0.99);
    if (p99 != 0) put(".p99_latency_us", p99 / 1000);
  }
  putNonZero(".warnings.tput", stats.Warnings);
  putNonZero(".affected_rows.tput", stats.AffectedRows);
  putNonZero(".rows_examined.tput", stats.ExaminedRows);
  putNonZero(".rows_sent.tput", stats.SentRows);
  putNonZero(".sql_bytes", stats.RequestLen);
  putNonZero(".no_index.tput", stats.NoIndexFlag);
  putNonZero(".no_good_index.tput", stats.NoGoodIndexFlag);
  putNonZero(".slow.tput", stats.SlowFlag);
  putNonZero(".errors.tput", stats.TotalErrors);
  if (withKind) putNonZero(".errors." + kind + ".tput", stats.TotalErrors);
  for (const auto& e : stats.Errors) {
    put(".errors." + e.code + ".tput", static_cast<double>(uint64_t{e.count} * k));
    if (withKind) put(".errors." + kind + "." + e.code + ".tput", static_cast<double>(uint64_t{e.count} * k));
  }
  stats.Reset();
}

runtime::Result<std::unique_ptr<FamilyMetrics>> FamilyMetrics::New(FamilySettings settings, QueryTagChan* queryTags,
                                                                   HighTagRateHandler onHighTagRate, Clock clock) {
  auto detector = tagrate::Detector::NewDetector(settings.MaxSampleSlots, 60, settings.MaxAvgDigestRate);
  if (!detector) return detector.error();
  return std::unique_ptr<FamilyMetrics>(new FamilyMetrics(std::move(settings), queryTags, std::move(onHighTagRate),
                                                          std::move(clock), std::move(*detector)));
}

FamilyMetrics::FamilyMetrics(FamilySettings settings, QueryTagChan* queryTags, HighTagRateHandler onHighTagRate,
                             Clock clock, tagrate::Detector detector)
    : settings_(std::move(settings)),
      queryTags_(queryTags),
      onHighTagRate_(std::move(onHighTagRate)),
      clock_(std::move(clock)),
      tagRate_(std::move(detector)),
      tagTime_(log::Now()) {
  hostTotals_.Quantiles.SetEpsilon(0.001);
}

size_t FamilyMetrics::ActionFamilies() const {
  size_t n = 0;
  for (const auto& m : actions_) n += m.size();
  return n;
}

void FamilyMetrics::Add(const proto::QueryEvent& event) {
  if (event.IsBlacklisted()) return;
  bool counted = event.Duration().count() > 0 && !event.IsCursorOp();
  std::string action = event.Action();
  auto slot = action.empty() ? kActions.end() : std::find(kActions.begin(), kActions.end(), action[0]);
  if (slot == kActions.end()) return;
  if (*slot == 'c') counted = true;
  const uint64_t id = event.QueryID();
  const bool tagging = !taggingOff();

  families_.clear();
  queued_.clear();
  families_.push_back(&hostTotals_);
  families_.push_back(&actions_[static_cast<size_t>(slot - kActions.begin())][id]);

  if (!settings_.DisableDbMetrics) {
    std::string name = ScrubMetricNameComponent(runtime::TrimSpace(event.Database()));
    if (name.empty()) name = "unknown_database";
    if (name != "unknown_database") {
      if (tagging) queued_.emplace_back("db", name);
      if (settings_.DigestMetrics) name = telemetry::DigestNumbers(name);
    }
    families_.push_back(&databases_[name]);
  }
  if (!settings_.DisableUserMetrics) {
    std::string user = event.User();
    if (!user.empty()) {
      std::string name = ScrubMetricNameComponent(runtime::TrimSpace(user));
      if (!name.empty()) {
        if (tagging && name != "unknown_user") queued_.emplace_back("user", name);
        families_.push_back(&users_[name]);
      }
    }
  }
  if (!settings_.DisableCallerMetrics) {
    std::string origin = event.Origin();
    if (!origin.empty()) {
      std::string host = telemetry::ScrubOriginTag(origin);
      if (!host.empty()) {
        if (tagging) queued_.emplace_back("origin", host);
        families_.push_back(&callers_[host]);
      }
    }
  }
  std::string verb = event.Verb();
  if (!verb.empty()) {
    auto it = verbs_.find(verb);
    if (it != verbs_.end()) {
      families_.push_back(&it->second);
    } else if (std::string scrubbed = ScrubMetricNameComponent(verb); !scrubbed.empty()) {
      families_.push_back(&verbs_[scrubbed]);
    }
  }

  // The agent's own explain queries take no part in tag statistics or in the flag and error counts.
  auto tags = event.Tags();
  bool explain = std::any_of(tags.begin(), tags.end(),
                             [](const proto::Tag& t) { return t.Name == "qzopts" && t.Value == "sampleexplain"; });
  if (!explain && (!tags.empty() || !queued_.empty()) && tagging) {
    bool tagged = false;
    for (const auto& t : tags) {
      std::string name = ScrubMetricNameComponent(t.Name);
      std::string value = ScrubMetricNameComponent(t.Value);
      if (name.empty() || value.empty()) continue;
      families_.push_back(&tags_[TagKey{name, value}]);
      tagRate_.AddTag(name, value, tagTime_);
      queued_.emplace_back(std::move(name), std::move(value));
      tagged = true;
    }
    if (tagged) families_.push_back(&taggedTotals_);
    if (queryTags_) {
      for (auto& [key, value] : queued_) queryTags_->trySend(QueryTag{id, std::move(key), std::move(value)});
    }
  }

  bool throughQuantiles = false;
  if (counted) {
    auto now = clock_();
    if (!quantileSeen_ || now - lastQuantile_ >= std::chrono::nanoseconds(333333)) {
      quantileSeen_ = true;
      lastQuantile_ = now;
      throughQuantiles = true;
    }
    histogram_.Add(std::chrono::duration<double>(event.Duration()).count());
  }

  const int64_t duration = event.Duration().count();
  const int64_t lockTime = event.LockTime().count();
  const uint64_t affected = event.AffectedRows(), examined = event.ExaminedRows(), sent = event.SentRows();
  std::string code = explain ? std::string() : ScrubMetricNameComponent(event.Error());
  const uint32_t warnings = event.Warnings();
  const bool slow = event.SlowQueryFlag(), badIndex = event.BadIndexFlag(), noIndex = event.NoIndexFlag();
  for (familyStats* f : families_) {
    if (counted) {
      ++f->Count;
      f->Duration += duration;
      f->LockTime += lockTime;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    if (!explain) {
      f->Warnings += warnings;
      f->SlowFlag += slow;
      f->NoGoodIndexFlag += badIndex;
      f->NoIndexFlag += noIndex;
      if (!code.empty()) {
        ++f->TotalErrors;
        auto e = std::find_if(f->Errors.begin(), f->Errors.end(), [&](const errorStat& s) { return s.code == code; });
        if (e != f->Errors.end()) {
          ++e->count;
        } else {
          f->Errors.push_back(errorStat{code, 1});
        }
      }
    }
    if (throughQuantiles) f->Quantiles.Insert(static_cast<double>(duration));
  }
  ++eventsHandled_;
  if (event.DigestIsTruncated()) ++digestTruncated_;
}

std::optional<telemetry::Sample> FamilyMetrics::Second(log::Ts t) {
  tagTime_ = t;
  if (ActionFamilies() == 0 && !settings_.DryRun) return std::nullopt;
  telemetry::Sample sample;
  sample.Host = settings_.HostId;
  sample.Timestamp = t;
  const auto k = settings_.ScalingFactor;
  const auto& kind = settings_.DbKind;
  for (size_t a = 0; a < kActions.size(); ++a) {
    for (auto& [id, stats] : actions_[a])
      addSpecimens(fmt::format("host.queries.{}.{:016x}", kActions[a], id), true, stats, sample, k, kind);
  }
  if (hostTotals_.Count != 0) addSpecimens("host.totals.queries", true, hostTotals_, sample, k, kind);
  for (auto* group : {&databases_, &users_, &verbs_, &callers_}) {
    const char* prefix = group == &databases_ ? "host.dbs." : group == &users_ ? "host.users."
                                                         : group == &verbs_ ? "host.verbs."
                                                                            : "host.callers.";
    for (auto& [name, stats] : *group) addSpecimens(prefix + name, false, stats, sample, k, kind);
  }
  secondTags(sample);
  histogram_.AddSpecimen(sample);
  if (sample.Points.empty() && !settings_.DryRun) return std::nullopt;
  const std::string agent = "agents." + settings_.AgentMetricName;
  sample.Add(agent + ".queries.tput", static_cast<double>(eventsHandled_), telemetry::kTypeTotal);
  sample.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(digestTruncated_),
             telemetry::kTypeTotal);
  return sample;
}

void FamilyMetrics::secondTags(telemetry::Sample& sample) {
  if (!taggingOff() && taggedTotals_.Count != 0) {
    const std::string prefix = "agents." + settings_.AgentMetricName + ".tags.";
    sample.Add(prefix + "avg_tput", tagRate_.RealRate(), telemetry::kTypeGauge);
    sample.Add(prefix + "per_tag_totals", static_cast<double>(taggedTotals_.Count), telemetry::kTypeGauge);
    const bool primed = tagRate_.Primed(tagTime_);
    if (tagRate_.HighRate()) sample.Add(prefix + "high_rate", 1, telemetry::kTypeGauge);
    if (primed) sample.Add(prefix + "primed", 1, telemetry::kTypeGauge);
    bool emit;
    if (tagRate_.HighRate() && onHighTagRate_ && onHighTagRate_(tags_)) {
      if (!taggingOff()) {
        if (auto fresh = tagrate::Detector::NewDetector(settings_.MaxSampleSlots, 60, settings_.MaxAvgDigestRate))
          tagRate_ = std::move(*fresh);
      }
      emit = false;
    } else {
      emit = primed || taggedTotals_.Count < static_cast<uint64_t>(settings_.MaxAvgDigestRate);
    }
    if (emit) {
      for (auto& [key, stats] : tags_)
        addSpecimens("host.queries.tagged." + key.first + "." + key.second, false, stats, sample,
                     settings_.ScalingFactor, settings_.DbKind);
      addSpecimens("host.totals.queries.tagged", false, taggedTotals_, sample, settings_.ScalingFactor,
                   settings_.DbKind);
      return;
    }
  }
  if (!tags_.empty()) tags_ = TagFamilies();
  taggedTotals_.Reset();
}

void FamilyMetrics::Minute() {
  auto prune = [](auto& families) { std::erase_if(families, [](const auto& f) { return f.second.Count == 0; }); };
  for (auto& m : actions_) prune(m);
  prune(verbs_);
  prune(tags_);
  prune(databases_);
  prune(users_);
  prune(callers_);
}

}  // namespace qz::metrics
