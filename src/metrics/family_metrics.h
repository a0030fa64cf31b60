#pragma once
// Per-family query statistics: every query event adds into several families at once (the query
// itself, all queries, its database, user, client host, verb and comment tags); once a second the
// families that saw traffic become one telemetry sample and are reset; once a minute the idle
// ones are forgotten. FamilyMetrics is the state of the family-metrics task without its loop, so
// that it can be driven event by event and second by second.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/quantile_stream.h"
#include "metrics/rate_detector.h"
#include "query/query_event.h"
#include "runtime/chan.h"
#include "telemetry/sample.h"

namespace qz::metrics {

struct errorStat {
  std::string code;
  uint32_t count = 0;
};

struct familyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  int64_t LockTime = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0, ExaminedRows = 0, SentRows = 0;
  uint64_t NoIndexFlag = 0, NoGoodIndexFlag = 0, SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;
  Stream Quantiles = Stream::NewTargeted({0.99});

  void Reset();
};

// What the family-metrics task forwards to the tag task.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};
using QueryTagChan = runtime::Chan<QueryTag>;
inline constexpr size_t kQueryTagQueueCapacity = 4096;

// Latency bands of the host totals, written as ".count" points of their bounds.
class histogram {
 public:
  struct band {
    uint64_t count = 0;
    double max = 0;  // seconds
    std::string unitStr;
  };
  // The bands as given plus a last one up to infinity labelled `maxUnitStr`; labels are padded
  // with "0" to the longest of them, and to at least `minPadding`.
  static histogram newHistogram(size_t minPadding, std::string minUnitStr, std::string maxUnitStr,
                                std::vector<band> bands);
  // The agent's bands, 100us to 1s.
  static histogram Default();

  // Counts a latency (seconds) in the first band that reaches it; nothing at or below 1us.
  void Add(double seconds);
  // Writes every band's count and zeroes it.
  void AddSpecimen(telemetry::Sample& sample);
  const std::vector<band>& Bands() const { return bands_; }

 private:
  std::string padded(const std::string& label) const;
  std::string minUnitStr_, maxUnitStr_, padding_;
  std::vector<band> bands_;
};

// Writes the metrics of one family under `prefix` (type "c", scaled by `scaling`), with the
// database kind `kind` in its error names when `withKind`, then resets the family. The names are
// built in `name`, a buffer reused from one family to the next.
void addSpecimens(std::string_view prefix, bool withKind, familyStats& stats, telemetry::Points::Run& out,
                  uint64_t scaling, const std::string& kind, std::string& name);

// A query family costs a few hundred bytes and about four points in every second's sample;
// 20,000 of them is as many as the digest queue remembers by default (max-query-slots), far
// beyond the query shapes of a normal workload, and a sample of them takes a few milliseconds.
inline constexpr uint64_t kDefaultMaxQueryFamilies = 20000;

// The options and identity the family metrics read.
struct FamilySettings {
  uint64_t HostId = 0;
  std::string AgentMetricName = "qz_es_query";
  std::string DbKind = "es";
  uint64_t ScalingFactor = 1;
  bool DisableDbMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  bool DigestMetrics = false;
  bool DryRun = false;
  double MaxAvgDigestRate = 10;
  uint64_t MaxSampleSlots = 7500;
  // Query families kept at most (over all actions); beyond it the least recently active go.
  uint64_t MaxQueryFamilies = kDefaultMaxQueryFamilies;
  // Tagging on or off, for the whole run: switched off by the option or when the tag rate gets
  // out of hand. Shared with whoever turns it off.
  std::shared_ptr<std::atomic<bool>> TaggingOff = std::make_shared<std::atomic<bool>>(false);
};

// A tag family's key: scrubbed name and value.
using TagKey = std::pair<std::string, std::string>;
using TagFamilies = std::map<TagKey, familyStats>;

class FamilyMetrics {
 public:
  // Called in a second with a high rate of new tags; true when it dealt with it (the detector
  // starts again and no tag family is written that second).
  using HighTagRateHandler = std::function<bool(const TagFamilies&)>;

  // Fails when the tag-rate detector's sketch cannot be made for MaxSampleSlots.
  static runtime::Result<std::unique_ptr<FamilyMetrics>> New(FamilySettings settings, QueryTagChan* queryTags,
                                                             HighTagRateHandler onHighTagRate);

  // Adds one event and offers its query tags.
  void Add(const query::QueryEvent& event);
  // Adds a run of events (absent ones are skipped) and offers their query tags together, in order.
  void AddRun(const std::vector<query::QueryEventPtr>& events);
  // The sample of second `t`, or nothing when no query family exists (and not in dry-run).
  std::optional<telemetry::Sample> Second(log::Ts t);
  // Forgets the families that counted nothing in the last second.
  void Minute();

  uint64_t EventsHandled() const { return eventsHandled_; }
  size_t ActionFamilies() const;
  // Query families dropped to stay within MaxQueryFamilies, since the start.
  uint64_t FamiliesEvicted() const { return familiesEvicted_; }

 private:
  FamilyMetrics(FamilySettings settings, QueryTagChan* queryTags, HighTagRateHandler onHighTagRate,
                tagrate::Detector detector);
  // A family of one query id with its metric-name prefix, "host.queries.<action>.<id in hex>",
  // formatted once when the family is made rather than every second.
  struct ActionFamily {
    static constexpr size_t kPrefixSize = 31;
    ActionFamily(char action, uint64_t id);
    std::string_view prefix() const { return {prefixChars, kPrefixSize}; }
    familyStats stats;
    uint64_t lastActive = 0;  // the number of the last event it counted, for eviction
    char prefixChars[kPrefixSize];
  };
  // What an event's database, user, client address or verb text comes to: its scrubbed name (the
  // query tag's value) and its family, or none. Remembered per text, since the same few texts
  // come again and again and scrubbing and finding the family by name cost more than the rest of
  // adding an event; forgotten when families are pruned.
  struct Dimension {
    std::string name;
    familyStats* family = nullptr;
  };
  // Found by the event's own text, which is copied only when it is new.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using DimensionCache = std::unordered_map<std::string, Dimension, TextHash, std::equal_to<>>;
  static constexpr size_t kMaxCachedTexts = 4096;  // per kind; the cache starts over beyond it
  template <class Resolve>
  const Dimension& dimension(DimensionCache& cache, std::string_view text, Resolve resolve);

  bool taggingOff() const { return settings_.TaggingOff->load(std::memory_order_relaxed); }
  void addOne(const query::QueryEvent& event);
  void offerTags();
  void evictLeastRecent();
  void secondTags(telemetry::Points::Run& out);

  FamilySettings settings_;
  QueryTagChan* queryTags_;
  HighTagRateHandler onHighTagRate_;
  tagrate::Detector tagRate_;
  uint32_t tagTime_;  // the latest tick, or the start before the first

  // Families by first letter of the action: q, f, e, p, c.
  static constexpr std::array<char, 5> kActions{'q', 'f', 'e', 'p', 'c'};
  std::array<std::unordered_map<uint64_t, ActionFamily>, 5> actions_;
  std::map<std::string, familyStats> databases_, users_, callers_, verbs_;
  DimensionCache databaseTexts_, userTexts_, originTexts_, verbTexts_;
  TagFamilies tags_;
  familyStats hostTotals_, taggedTotals_;
  histogram histogram_ = histogram::Default();

  uint64_t eventsHandled_ = 0;
  uint64_t familiesEvicted_ = 0;
  uint64_t digestTruncated_ = 0;
  std::vector<familyStats*> families_;  // of the event being added; reused
  std::vector<QueryTag> outbox_;        // query tags of the events being added, not yet offered
  std::string name_;                    // metric names are built here; reused
};

}  // namespace qz::metrics
