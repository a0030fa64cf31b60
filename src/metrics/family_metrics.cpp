#include "metrics/family_metrics.h"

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
  for (auto [max, label] : std::initializer_list<std::pair<double, const char*>>{{0.0001, "100us"},
                                                                                 {0.0005, "500us"},
                                                                                 {0.001, "1000us"},
                                                                                 {0.005, "5000us"},
                                                                                 {0.01, "10000us"},
                                                                                 {0.02, "20000us"},
                                                                                 {0.04, "40000us"},
                                                                                 {0.08, "80000us"},
                                                                                 {0.16, "160000us"},
                                                                                 {0.32, "320000us"},
                                                                                 {0.64, "640000us"},
                                                                                 {1.0, "1000000us"}})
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

void addSpecimens(std::string_view prefix, bool withKind, familyStats& stats, telemetry::Points::Run& out,
                  uint64_t scaling, const std::string& kind, std::string& name) {
  withKind = withKind && !kind.empty();
  const auto k = scaling;
  const auto sk = static_cast<int64_t>(scaling);
  name.assign(prefix);
  auto put = [&](std::initializer_list<std::string_view> suffix, double value) {
    name.resize(prefix.size());
    for (std::string_view part : suffix) name.append(part);
    out.Put(name, value, telemetry::kTypeCounter);
  };
  auto putNonZero = [&](std::string_view suffix, uint64_t value) {
    if (value != 0) put({suffix}, static_cast<double>(value * k));
  };
  if (stats.Count != 0) {
    put({".tput"}, static_cast<double>(stats.Count * k));
    if (stats.LockTime != 0) put({".lock_time_us"}, static_cast<double>(stats.LockTime * sk / 1000));
    put({".time_us"}, static_cast<double>(stats.Duration * sk / 1000));
    double p99 = stats.Quantiles.Query(0.99);
    if (p99 != 0) put({".p99_latency_us"}, p99 / 1000);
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
  if (withKind && stats.TotalErrors != 0) put({".errors.", kind, ".tput"}, static_cast<double>(stats.TotalErrors * k));
  for (const auto& e : stats.Errors) {
    put({".errors.", e.code, ".tput"}, static_cast<double>(uint64_t{e.count} * k));
    if (withKind) put({".errors.", kind, ".", e.code, ".tput"}, static_cast<double>(uint64_t{e.count} * k));
  }
  stats.Reset();
}

FamilyMetrics::ActionFamily::ActionFamily(char action, uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "host.queries.";
  static_assert(kHead.size() + 2 + 16 == kPrefixSize);
  char* p = std::copy(kHead.begin(), kHead.end(), prefixChars);
  *p++ = action;
  *p++ = '.';
  for (int shift = 60; shift >= 0; shift -= 4) *p++ = kHex[(id >> shift) & 0xf];
}

runtime::Result<std::unique_ptr<FamilyMetrics>> FamilyMetrics::New(FamilySettings settings, QueryTagChan* queryTags,
                                                                   HighTagRateHandler onHighTagRate) {
  auto detector = tagrate::Detector::NewDetector(settings.MaxSampleSlots, 60, settings.MaxAvgDigestRate);
  if (!detector) return detector.error();
  return std::unique_ptr<FamilyMetrics>(
      new FamilyMetrics(std::move(settings), queryTags, std::move(onHighTagRate), std::move(*detector)));
}

FamilyMetrics::FamilyMetrics(FamilySettings settings, QueryTagChan* queryTags, HighTagRateHandler onHighTagRate,
                             tagrate::Detector detector)
    : settings_(std::move(settings)),
      queryTags_(queryTags),
      onHighTagRate_(std::move(onHighTagRate)),
      tagRate_(std::move(detector)),
      tagTime_(log::Now()) {
  hostTotals_.Quantiles.SetEpsilon(0.001);
}

size_t FamilyMetrics::ActionFamilies() const {
  size_t n = 0;
  for (const auto& m : actions_) n += m.size();
  return n;
}

void FamilyMetrics::Add(const query::QueryEvent& event) {
  addOne(event);
  offerTags();
}

void FamilyMetrics::AddRun(const std::vector<query::QueryEventPtr>& events) {
  for (const auto& e : events)
    if (e) addOne(*e);
  offerTags();
}

void FamilyMetrics::offerTags() {
  if (queryTags_ && !outbox_.empty())  // a full queue drops the rest
    queryTags_->trySendBatch(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
  outbox_.clear();
}

template <class Resolve>
const FamilyMetrics::Dimension& FamilyMetrics::dimension(DimensionCache& cache, std::string_view text,
                                                         Resolve resolve) {
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kMaxCachedTexts) cache.clear();
  Dimension d = resolve(text);
  return cache.emplace(std::string(text), std::move(d)).first->second;
}

void FamilyMetrics::addOne(const query::QueryEvent& event) {
  if (event.IsBlacklisted()) return;
  bool counted = event.Duration().count() > 0 && !event.IsCursorOp();
  const std::string_view action = event.Action();
  auto slot = action.empty() ? kActions.end() : std::find(kActions.begin(), kActions.end(), action[0]);
  if (slot == kActions.end()) return;
  if (*slot == 'c') counted = true;
  const uint64_t id = event.QueryID();
  const bool tagging = !taggingOff();

  families_.clear();
  const size_t outboxStart = outbox_.size();
  auto queue = [&](const char* key, const std::string& value) { outbox_.push_back(QueryTag{id, key, value}); };
  families_.push_back(&hostTotals_);
  auto& actionMap = actions_[static_cast<size_t>(slot - kActions.begin())];
  auto family = actionMap.find(id);
  if (family == actionMap.end()) {
    if (ActionFamilies() >= std::max<uint64_t>(settings_.MaxQueryFamilies, 1)) evictLeastRecent();
    family = actionMap.try_emplace(id, *slot, id).first;
  }
  family->second.lastActive = eventsHandled_;
  families_.push_back(&family->second.stats);

  if (!settings_.DisableDbMetrics) {
    const Dimension& db = dimension(databaseTexts_, event.Database(), [&](std::string_view text) {
      std::string name = ScrubMetricNameComponent(runtime::TrimSpace(text));
      if (name.empty()) name = "unknown_database";
      std::string key = name != "unknown_database" && settings_.DigestMetrics ? telemetry::DigestNumbers(name) : name;
      return Dimension{std::move(name), &databases_[key]};
    });
    if (tagging && db.name != "unknown_database") queue("db", db.name);
    families_.push_back(db.family);
  }
  if (!settings_.DisableUserMetrics) {
    if (std::string_view text = event.User(); !text.empty()) {
      const Dimension& user = dimension(userTexts_, text, [&](std::string_view t) {
        std::string name = ScrubMetricNameComponent(runtime::TrimSpace(t));
        familyStats* f = name.empty() ? nullptr : &users_[name];
        return Dimension{std::move(name), f};
      });
      if (user.family) {
        if (tagging && user.name != "unknown_user") queue("user", user.name);
        families_.push_back(user.family);
      }
    }
  }
  if (!settings_.DisableCallerMetrics) {
    if (std::string_view text = event.Origin(); !text.empty()) {
      const Dimension& caller = dimension(originTexts_, text, [&](std::string_view t) {
        std::string host = telemetry::ScrubOriginTag(t);
        familyStats* f = host.empty() ? nullptr : &callers_[host];
        return Dimension{std::move(host), f};
      });
      if (caller.family) {
        if (tagging) queue("origin", caller.name);
        families_.push_back(caller.family);
      }
    }
  }
  if (std::string_view text = event.Verb(); !text.empty()) {
    // The family of the exact text when there is one, else of the scrubbed text.
    const Dimension& verb = dimension(verbTexts_, text, [&](std::string_view t) {
      auto it = verbs_.find(std::string(t));
      if (it != verbs_.end()) return Dimension{it->first, &it->second};
      std::string scrubbed = ScrubMetricNameComponent(t);
      familyStats* f = scrubbed.empty() ? nullptr : &verbs_[scrubbed];
      return Dimension{std::move(scrubbed), f};
    });
    if (verb.family) families_.push_back(verb.family);
  }

  // The agent's own explain queries take no part in tag statistics or in the flag and error counts.
  auto tags = event.Tags();
  bool explain = std::any_of(tags.begin(), tags.end(),
                             [](const query::Tag& t) { return t.Name == "qzopts" && t.Value == "sampleexplain"; });
  if (!explain && (!tags.empty() || outbox_.size() > outboxStart) && tagging) {
    bool tagged = false;
    for (const auto& t : tags) {
      std::string name = ScrubMetricNameComponent(t.Name);
      std::string value = ScrubMetricNameComponent(t.Value);
      if (name.empty() || value.empty()) continue;
      tagRate_.AddTag(name, value, tagTime_);
      outbox_.push_back(QueryTag{id, name, value});
      families_.push_back(&tags_[TagKey{std::move(name), std::move(value)}]);
      tagged = true;
    }
    if (tagged) families_.push_back(&taggedTotals_);
  }
  // Tags are offered only when there is a queue to take them, and never for explain queries.
  if (!queryTags_ || explain || !tagging)
    outbox_.erase(outbox_.begin() + static_cast<std::ptrdiff_t>(outboxStart), outbox_.end());

  if (counted) histogram_.Add(std::chrono::duration<double>(event.Duration()).count());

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
    // Every counted event: an insert is an append, and the stream's memory is bounded whatever
    // the rate (its buffer, then a summary held to the error bound).
    if (counted) f->Quantiles.Insert(static_cast<double>(duration));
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
  // Room for the common case, four points a family, so that a second with many families does not
  // grow the sample step by step.
  size_t families = databases_.size() + users_.size() + verbs_.size() + callers_.size() + 16;
  for (const auto& m : actions_) families += m.size();
  sample.Points.reserve(4 * families);
  // With many families this run is most of the second's work: its points are indexed together.
  sample.Points.PutRun([&](telemetry::Points::Run& out) {
    for (auto& m : actions_) {
      for (auto it = m.begin(); it != m.end(); ++it) {
        // The families lie scattered in memory: the next one is fetched while this one is written.
        if (auto next = std::next(it); next != m.end()) __builtin_prefetch(&next->second);
        addSpecimens(it->second.prefix(), true, it->second.stats, out, k, kind, name_);
      }
    }
    if (hostTotals_.Count != 0) addSpecimens("host.totals.queries", true, hostTotals_, out, k, kind, name_);
    auto named = [&](std::string_view head, std::map<std::string, familyStats>& group) {
      std::string prefix;
      for (auto& [name, stats] : group) {
        prefix.assign(head).append(name);
        addSpecimens(prefix, false, stats, out, k, kind, name_);
      }
    };
    named("host.dbs.", databases_);
    named("host.users.", users_);
    named("host.verbs.", verbs_);
    named("host.callers.", callers_);
    secondTags(out);
  });
  histogram_.AddSpecimen(sample);
  if (sample.Points.empty() && !settings_.DryRun) return std::nullopt;
  const std::string agent = "agents." + settings_.AgentMetricName;
  sample.Add(agent + ".queries.tput", static_cast<double>(eventsHandled_), telemetry::kTypeTotal);
  sample.Add(agent + ".queries.families_evicted", static_cast<double>(familiesEvicted_), telemetry::kTypeTotal);
  sample.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(digestTruncated_), telemetry::kTypeTotal);
  return sample;
}

void FamilyMetrics::secondTags(telemetry::Points::Run& out) {
  if (!taggingOff() && taggedTotals_.Count != 0) {
    const std::string prefix = "agents." + settings_.AgentMetricName + ".tags.";
    out.Put(prefix + "avg_tput", tagRate_.RealRate(), telemetry::kTypeGauge);
    out.Put(prefix + "per_tag_totals", static_cast<double>(taggedTotals_.Count), telemetry::kTypeGauge);
    const bool primed = tagRate_.Primed(tagTime_);
    if (tagRate_.HighRate()) out.Put(prefix + "high_rate", 1, telemetry::kTypeGauge);
    if (primed) out.Put(prefix + "primed", 1, telemetry::kTypeGauge);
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
      std::string prefix;
      for (auto& [key, stats] : tags_) {
        prefix.assign("host.queries.tagged.").append(key.first).append(".").append(key.second);
        addSpecimens(prefix, false, stats, out, settings_.ScalingFactor, settings_.DbKind, name_);
      }
      addSpecimens("host.totals.queries.tagged", false, taggedTotals_, out, settings_.ScalingFactor, settings_.DbKind,
                   name_);
      return;
    }
  }
  if (!tags_.empty()) tags_ = TagFamilies();
  taggedTotals_.Reset();
}

// Drops the least recently active sixteenth of the query families at once, so that a stream of
// new shapes costs a partial sort now and then rather than a search at every new family. A family
// dropped with counts of the current second loses them; the counter says how often that can be.
void FamilyMetrics::evictLeastRecent() {
  struct Entry {
    uint64_t lastActive;
    size_t action;
    uint64_t id;
  };
  std::vector<Entry> all;
  all.reserve(ActionFamilies());
  for (size_t a = 0; a < actions_.size(); ++a)
    for (const auto& [id, f] : actions_[a]) all.push_back(Entry{f.lastActive, a, id});
  const size_t drop = std::max<size_t>(1, all.size() / 16);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop - 1), all.end(),
                   [](const Entry& x, const Entry& y) { return x.lastActive < y.lastActive; });
  for (size_t i = 0; i < drop; ++i) actions_[all[i].action].erase(all[i].id);
  familiesEvicted_ += drop;
}

void FamilyMetrics::Minute() {
  auto prune = [](auto& families) { std::erase_if(families, [](const auto& f) { return f.second.Count == 0; }); };
  for (auto& m : actions_) std::erase_if(m, [](const auto& f) { return f.second.stats.Count == 0; });
  // The texts remembered may lead to families about to go.
  for (auto* cache : {&databaseTexts_, &userTexts_, &originTexts_, &verbTexts_}) cache->clear();
  prune(verbs_);
  prune(tags_);
  prune(databases_);
  prune(users_);
  prune(callers_);
}

}  // namespace qz::metrics
