#pragma once
// The query pipeline's settings, made from the query-metrics options during the configuration
// init: sample length limits, digest settings, tag lists, the per-database/user/caller switches,
// the sample filter patterns (checked here, so that a bad one stops the start) and the debug
// query ids. The results are plain values that the pipeline's tasks take when the driver starts
// them.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/options.h"
#include "base/thread_safety.h"
#include "metrics/family_metrics.h"
#include "pipeline/process_tags.h"
#include "pipeline/sample_stats.h"
#include "runtime/result.h"

namespace qz::agent {

inline constexpr int64_t kMaxSampleLength = 63488;
inline constexpr int64_t kMaxDigestLength = 65000;

// What query-text digesting reads. The tag sets may be replaced while handlers read them, so they
// sit behind the lock and are replaced as a whole.
class DigestSettings {
 public:
  int64_t TextLimit = kMaxDigestLength;
  std::vector<std::string> CollapsePrefixes;  // prefixes that collapse the rest of an identifier
  std::vector<std::string> StopWords;         // words that truncate a digest

  void SetTagDenylist(std::set<std::string> names);
  void SetTagAllowlist(std::set<std::string> names);
  std::set<std::string> TagDenylist() const;
  std::set<std::string> TagAllowlist() const;

 private:
  mutable base::Mutex mu_;
  std::set<std::string> denylist_ GUARDED_BY(mu_), allowlist_ GUARDED_BY(mu_);
};

struct PipelineSettings {
  pipeline::SamplingSettings Sampling;
  metrics::FamilySettings Family;
  pipeline::TagLists Tags;  // for ProcessTags
  std::shared_ptr<DigestSettings> Digest = std::make_shared<DigestSettings>();
};

// Steps run right after the aggregator addresses are completed: bounds the sample lengths in the
// options, and lets dyn-sample-text clear disable-sampling.
void ApplySampleOptions(Options& options);

// Steps run right after the stream-length limit: the digest length and word lists, the tag lists
// and the switches they turn off (written back to the options, with their log lines), the filter
// patterns and the debug query ids. `agentName` is the configuration's program name and
// `scalingFactor` the derived one of the capture settings. An invalid filter pattern ends the
// process through the fatal log (status 1) with the filter's error.
PipelineSettings MakePipelineSettings(Options& options, const std::string& agentName, uint64_t scalingFactor);

// MakePipelineSettings without the fatal end: the filter's error instead.
runtime::Result<PipelineSettings> BuildPipelineSettings(Options& options, const std::string& agentName,
                                                        uint64_t scalingFactor);

// The ids of option debug-queries: items separated by single spaces, each a decimal number or
// exactly 16 hexadecimal digits, never 0. Every other item is logged as a warning and skipped.
std::set<uint64_t> ParseDebugQueries(const std::string& text);

// The names of a tag list, without empty entries.
std::set<std::string> TagNameSet(const std::vector<std::string>& items);

// Checks the patterns and sketch sizes of the sample filter chain by building it.
runtime::Error ValidateSampleFilters(const pipeline::SamplingSettings& settings);

}  // namespace qz::agent
