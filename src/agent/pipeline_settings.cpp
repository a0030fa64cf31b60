#include "agent/pipeline_settings.h"

#include <optional>
#include <string_view>

#include "log/log.h"
#include "runtime/text.h"
#include "telemetry/names.h"

namespace qz::agent {

void DigestSettings::SetTagDenylist(std::set<std::string> names) {
  base::MutexLock lock(mu_);
  denylist_ = std::move(names);
}
void DigestSettings::SetTagAllowlist(std::set<std::string> names) {
  base::MutexLock lock(mu_);
  allowlist_ = std::move(names);
}
std::set<std::string> DigestSettings::TagDenylist() const {
  base::MutexLock lock(mu_);
  return denylist_;
}
std::set<std::string> DigestSettings::TagAllowlist() const {
  base::MutexLock lock(mu_);
  return allowlist_;
}

void ApplySampleOptions(Options& options) {
  QueryOptions& q = options.query;
  auto bound = [](int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  bound(q.maxSampleLength);
  bound(q.maxImportantSampleLength);
  if (q.maxImportantSampleLength < q.maxSampleLength) q.maxImportantSampleLength = q.maxSampleLength;
  if (options.sniffer.dynSampleText) options.sniffer.disableSampling = false;
}

namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpaces) - b + 1);
}

// An unsigned 64-bit number of the digits of `base` (10 or 16), with no sign or prefix.
std::optional<uint64_t> parseUnsigned(std::string_view s, unsigned base, std::string* err) {
  if (s.empty()) {
    if (err) *err = "parsing " + runtime::Quote(s) + ": invalid syntax";
    return std::nullopt;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else {
      if (err) *err = "parsing " + runtime::Quote(s) + ": invalid syntax";
      return std::nullopt;
    }
    if (v > (UINT64_MAX - d) / base) overflow = true;
    else v = v * base + d;
  }
  if (overflow) {
    if (err) *err = "parsing " + runtime::Quote(s) + ": value out of range";
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<uint64_t> ids;
  std::string_view rest = text;
  for (;;) {
    size_t space = rest.find(' ');
    std::string_view item = trim(rest.substr(0, space));
    if (!item.empty()) {
      std::string hexErr;
      if (auto dec = parseUnsigned(item, 10, nullptr); dec && *dec != 0) {
        ids.insert(*dec);
      } else if (auto hex = parseUnsigned(item, 16, &hexErr); hex && *hex != 0 && item.size() == 16) {
        ids.insert(*hex);
      } else {
        // A hexadecimal number of the wrong length, or 0, has no parse error: "<nil>".
        log::Warnf("debugQueries({}) parsing error for [{}]: {}", text, item, hexErr.empty() ? "<nil>" : hexErr);
      }
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return ids;
}

std::set<std::string> TagNameSet(const std::vector<std::string>& items) {
  std::set<std::string> names;
  for (const auto& i : items)
    if (!i.empty()) names.insert(i);
  return names;
}

runtime::Error ValidateSampleFilters(const pipeline::SamplingSettings& s) {
  // The sampling task builds the same chain when it starts; a failure there would end it.
  auto chain = pipeline::BuildFilterChain(s);
  return chain ? runtime::Error() : chain.error();
}

runtime::Result<PipelineSettings> BuildPipelineSettings(Options& options, const std::string& agentName,
                                                        uint64_t scalingFactor) {
  SnifferOptions& sn = options.sniffer;
  QueryOptions& q = options.query;
  PipelineSettings out;
  const std::string metricName = telemetry::ScrubMetricNameComponent(agentName);

  // Digest length and word lists.
  if (sn.maxDigestLength < 1 || sn.maxDigestLength > kMaxDigestLength) sn.maxDigestLength = kMaxDigestLength;
  out.Digest->TextLimit = sn.maxDigestLength;
  out.Digest->CollapsePrefixes = sn.digestPfxCollapse.items();
  out.Digest->StopWords = q.digestStopwords.items();

  // Tags, and the per-family metrics a denied tag name switches off.
  out.Tags.Deny = TagNameSet(q.tagDenylist.items());
  out.Tags.Allow = TagNameSet(q.tagAllowlist.items());
  out.Digest->SetTagDenylist(out.Tags.Deny);
  out.Digest->SetTagAllowlist(out.Tags.Allow);
  struct Switch {
    const char* tag;
    bool& option;
  } switches[] = {{"db", q.disableDbMetrics}, {"user", q.disableUserMetrics}, {"origin", q.disableCallerMetrics}};
  for (auto& s : switches) {
    if (!out.Tags.Deny.contains(s.tag)) continue;
    log::Printf("Disabling '{}' query tag metrics", s.tag);
    s.option = true;
  }

  // Sampling: the filter patterns and the debug query ids.
  pipeline::SamplingSettings& smp = out.Sampling;
  smp.HostId = q.hostId;
  smp.AgentMetricName = metricName;
  smp.DryRun = q.dryRun;
  smp.SampleMinFamilyTime = q.sampleMinFamilyTime;
  smp.SampleInterval = q.sampleInterval;
  smp.MaxSampleSlots = q.maxSampleSlots < 0 ? 0 : static_cast<uint64_t>(q.maxSampleSlots);
  smp.SampleRateLimit = q.sampleRateLimit;
  smp.AuditPattern = sn.queryAuditPattern;
  smp.EnableAuditFirstFilter = sn.enableAuditFirstFilter;
  smp.WhitelistPattern = sn.queryWhitelistPattern;
  smp.BlacklistPattern = sn.queryBlacklistPattern;
  smp.MaxSampleLength = q.maxSampleLength;
  smp.MaxImportantSampleLength = q.maxImportantSampleLength;
  smp.MaxAvgDigestRate = q.maxAvgDigestRate;
  if (auto err = ValidateSampleFilters(smp)) return err;
  smp.DebugQueries = ParseDebugQueries(sn.debugQueries);

  metrics::FamilySettings& fam = out.Family;
  fam.HostId = q.hostId;
  fam.AgentMetricName = metricName;
  fam.ScalingFactor = scalingFactor;
  fam.DisableDbMetrics = q.disableDbMetrics;
  fam.DisableUserMetrics = q.disableUserMetrics;
  fam.DisableCallerMetrics = q.disableCallerMetrics;
  fam.DigestMetrics = q.digestMetrics;
  fam.DryRun = q.dryRun;
  fam.MaxAvgDigestRate = q.maxAvgDigestRate;
  fam.MaxSampleSlots = smp.MaxSampleSlots;
  static_assert(metrics::kDefaultMaxQueryFamilies == 20000, "max-query-families' default");
  fam.MaxQueryFamilies = static_cast<uint64_t>(q.maxQueryFamilies);
  fam.TaggingOff->store(q.disableTagging);
  return out;
}

PipelineSettings MakePipelineSettings(Options& options, const std::string& agentName, uint64_t scalingFactor) {
  auto settings = BuildPipelineSettings(options, agentName, scalingFactor);
  if (!settings) log::Fatalln(settings.error().text());
  return std::move(*settings);
}

}  // namespace qz::agent
