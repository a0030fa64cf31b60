#include "pipeline/sample_stats.h"

#include <fmt/format.h>

#include <array>
#include <random>

#include "log/log.h"
#include "log/query_log.h"
#include "metrics/rate_detector.h"
#include "runtime/select.h"
#include "runtime/text.h"

namespace qz::pipeline {

runtime::Result<FilterChain> BuildFilterChain(const SamplingSettings& s) {
  FilterChain chain;
  chain.Append(std::make_unique<EligibleFilter>());
  if (s.SampleMinFamilyTime > 0) chain.Append(std::make_unique<LongRunningFilter>(s.SampleMinFamilyTime));
  if (s.SampleInterval >= 1 && s.MaxSampleSlots > 0) {
    auto seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    auto f = ProbabilityFilter::New(s.SampleInterval, s.MaxSampleSlots, seed);
    if (!f) return f.error();
    chain.Append(std::move(*f));
  }
  chain.Append(std::make_unique<ErrorFilter>());
  auto limit = NewLimitFilter(s.SampleRateLimit);
  if (!limit) return limit.error();
  chain.Append(std::move(*limit));
  if (!s.AuditPattern.empty()) {
    auto f = AuditFilter::New(s.AuditPattern);
    if (!f) return f.error();
    chain.Append(std::move(*f));
  }
  if (s.EnableAuditFirstFilter) {
    auto f = AuditFirst::New(s.MaxSampleSlots);
    if (!f) return f.error();
    chain.Append(std::move(*f));
  }
  if (!s.DebugQueries.empty()) chain.Append(std::make_unique<DebugQueriesFilter>(s.DebugQueries));
  chain.Append(std::make_unique<DropUnsampledFilter>());
  chain.Append(std::make_unique<DropLumenorQueriesFilter>());
  if (!s.WhitelistPattern.empty() || !s.BlacklistPattern.empty()) {
    auto f = PatternFilter::New(s.WhitelistPattern, s.BlacklistPattern);
    if (!f) return f.error();
    chain.Append(std::move(*f));
  }
  return chain;
}

namespace {

std::shared_ptr<api::QuerySample> buildSample(const query::QueryEvent& e, bool important, bool markTruncation,
                                              const SamplingSettings& s) {
  const uint64_t id = e.QueryID();
  const std::string_view action = e.Action();
  const char* kind = important ? "important query" : "query";
  std::string_view text = e.Text();
  auto limit = static_cast<size_t>(std::max<int64_t>(0, important ? s.MaxImportantSampleLength : s.MaxSampleLength));
  bool truncated = false;
  if (text.size() > limit) {
    text = text.substr(0, limit);
    truncated = true;
    log::Debugf("Sample text for {} {:016x}/{} is too long, truncating sample.", kind, id, action);
  } else if (markTruncation && e.DigestIsTruncated()) {
    truncated = true;
    log::Debugf("Sample text for {} {:016x}/{} was truncated.", kind, id, action);
  } else {
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id, action,
                runtime::Quote(e.Database()), text.size(), runtime::FormatBool(e.Warnings() != 0),
                runtime::FormatBool(!e.Error().empty()), e.Tags().size());
  }
  auto sample = std::make_shared<api::QuerySample>();
  sample->Query = id;
  sample->Database = e.Database();
  sample->User = e.User();
  sample->Origin = e.Origin();
  sample->ApplicationName = e.ApplicationName();
  sample->Host = s.HostId;
  sample->Ts =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  sample->Latency = std::chrono::duration<double>(e.Duration()).count();
  sample->SampleError = e.Error();
  sample->SampleWarnings = e.Warnings();
  sample->Text = text;
  sample->TextEmptyReason = e.TextEmptyReason();
  sample->Truncated = truncated;
  sample->ConnectionId = e.ConnectionId();
  if (auto* withPlan = dynamic_cast<const query::QueryEventWithPlan*>(&e)) {
    if (auto plan = withPlan->Plan(); !plan.empty()) sample->Plan = api::Json(plan);
  }
  if (auto* internal = dynamic_cast<const query::QueryEventInternal*>(&e)) {
    if (auto map = internal->Internal(); !map.empty()) sample->Internal = std::move(map);
  }
  return sample;
}

// Digest and sample of one event; the states it reaches are appended to `reported`.
void sampleOne(const query::QueryEvent& e, DigestQueue& digestQueue, QuerySampleChan* querySamples, FilterChain& chain,
               std::vector<uint8_t>& reported, bool markDigestTruncation, const SamplingSettings& settings) {
  auto report = [&](uint8_t state) { reported.push_back(state); };
  if (e.IsBlacklisted()) return;
  const uint64_t id = e.QueryID();

  if (std::string_view digest = e.Digest(); !digest.empty() && !settings.DryRun) {
    switch (digestQueue.QueueQueryDigest(id, 0, "", digest)) {
      case QueueStatus::Queued:
        report(kDigestSent);
        if (auto queryLog = log::GetQueryLog()) {
          std::string when =
              runtime::FormatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(e.Timestamp()));
          std::string idText = std::to_string(id);
          if (queryLog->Write({when, idText, digest, e.Text()})) log::Debugf("Couldn't log query {}", id);
        }
        break;
      case QueueStatus::Discarded: report(kDigestDiscarded); break;
      case QueueStatus::Known: break;
    }
  }

  if (!querySamples) return;
  Result verdict = e.ApplicationName() == "KTX" ? Result(Result::DROP) : chain.Check(Clock::now(), e);
  if (verdict.Audit()) report(kSampleAudit);
  if (verdict.Important()) report(kSampleImportant);
  if (verdict.RateLimited()) report(kSampleRateLimited);
  if (verdict.Drop()) {
    report(kSampleDropped);
    return;
  }
  if (!verdict.Sample() || id == 0) return;
  auto sample = buildSample(e, verdict.Important(), markDigestTruncation, settings);
  if (querySamples->trySend(std::move(sample))) {
    report(kSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
    report(kSampleFailedSend);
  }
}

}  // namespace

void SampleStats(query::QueryEventChan& events, DigestQueue& digestQueue, QuerySampleChan* querySamples,
                 SampleDigestStateChan* states, bool markDigestTruncation, const SamplingSettings& settings) {
  auto chain = BuildFilterChain(settings);
  if (!chain) throw runtime::Panic("SampleStats: " + chain.error().text());  // validated at start-up
  // The states of a run of events go out together, in order, with one blocking send.
  std::vector<uint8_t> reported;
  std::vector<query::QueryEventPtr> run;
  while (events.recvBatch(run)) {
    for (const auto& next : run) {
      if (next) sampleOne(*next, digestQueue, querySamples, *chain, reported, markDigestTruncation, settings);
    }
    run.clear();
    if (states && !reported.empty()) states->sendBatch(reported.cbegin(), reported.cend());
    reported.clear();
  }
}

void TrackSamplesDigests(SampleDigestStateChan& states, runtime::Chan<runtime::Tick>& ticks,
                         telemetry::SampleChan& samples, const SamplingSettings& settings) {
  static constexpr std::array<const char*, 8> kSuffixes{
      ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
      ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput"};
  const std::string prefix = "agents." + settings.AgentMetricName;
  auto unixSeconds = [&settings] {
    return std::chrono::duration_cast<std::chrono::seconds>(settings.Clock().time_since_epoch()).count();
  };
  auto detector = metrics::Detector::New(settings.MaxAvgDigestRate, unixSeconds());
  std::array<uint64_t, 8> counters{};
  constexpr size_t kMaxRun = 4096;
  std::vector<uint8_t> run;
  bool done = false;
  runtime::Select select;
  select
      .recv(states,
            [&](std::optional<uint8_t> state) {
              if (!state) {
                done = true;
                return;
              }
              // States come in runs (one per run of events); the ones ready behind this one are
              // counted with it, at one reading of the clock.
              run.clear();
              run.push_back(*state);
              states.tryRecvBatch(run, kMaxRun - 1);
              const int64_t now = unixSeconds();
              for (uint8_t s : run) {
                if (s < counters.size()) {
                  ++counters[s];
                } else {
                  log::Warnln("Unknown Sample status sent to TrackSamplesDigests", int{s});
                }
                detector.Inc(now, s == kDigestSent ? 1 : 0);
              }
            })
      .recv(ticks, [&](std::optional<runtime::Tick> tick) {
        if (!tick) {
          done = true;
          return;
        }
        telemetry::Sample sample;
        sample.Host = settings.HostId;
        sample.Timestamp =
            static_cast<log::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
        for (size_t i = 0; i < counters.size(); ++i)
          sample.Add(prefix + kSuffixes[i], static_cast<double>(counters[i]), telemetry::kTypeTotal);
        sample.Add(prefix + ".digests.avg_tput", detector.Rate(), telemetry::kTypeGauge);
        if (detector.HighRate()) sample.Add(prefix + ".digests.high_rate", 1, telemetry::kTypeGauge);
        if (!settings.DryRun) samples.send(std::move(sample));
      });
  while (!done) select.wait();
}

}  // namespace qz::pipeline
