#pragma once
// What the family metrics do about a high rate of new query tags: find the tag names
// responsible and block them (telling the API), or switch tag metrics off when no single name is
// to blame.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "metrics/family_metrics.h"

namespace qz::pipeline {

// Told the name of a tag to block.
using TagDeniedFunc = std::function<void(const std::string& name)>;

// The callback used when the driver gives none: it cannot block one tag, so it logs "cannot
// blacklist individual tags [%q]; disabling tag metrics" and switches tagging off for the run.
TagDeniedFunc DefaultTagDenied(std::shared_ptr<std::atomic<bool>> taggingOff);

struct HighTagRateContext {
  uint64_t HostId = 0;
  std::string AgentMetricName = "qz_es_query";
  double MaxAvgDigestRate = 10;
  std::shared_ptr<std::atomic<bool>> TaggingOff;
  api::Client* ApiClient = nullptr;  // may be absent
};

// False for a misfire (too few tag families to be a real rate); true once the rate was dealt with,
// by blocking the names to blame or by switching tagging off.
bool handleHighTagRate(const metrics::TagFamilies& tagFamilies, const TagDeniedFunc& onTagDenied,
                       const HighTagRateContext& ctx);

}  // namespace qz::pipeline
