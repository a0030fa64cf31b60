#include "pipeline/high_tag_rate.h"

#include <chrono>
#include <cmath>
#include <map>

#include "log/log.h"
#include "log/rand.h"
#include "log/ts.h"
#include "runtime/text.h"

namespace qz::pipeline {

namespace {
// The misfire count and the time of the last misfire logged at info level; only the
// family-metrics task touches them.
uint64_t misfires = 0;
std::chrono::steady_clock::time_point lastMisfireInfo{};
bool misfireLogged = false;
}  // namespace

TagDeniedFunc DefaultTagDenied(std::shared_ptr<std::atomic<bool>> taggingOff) {
  return [taggingOff](const std::string& name) {
    log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", runtime::Quote(name));
    taggingOff->store(true);
  };
}

bool handleHighTagRate(const metrics::TagFamilies& tagFamilies, const TagDeniedFunc& onTagDenied,
                       const HighTagRateContext& ctx) {
  const uint64_t a = tagFamilies.size();
  const auto limit = static_cast<uint64_t>(ctx.MaxAvgDigestRate * 10);
  if (a < limit) {
    ++misfires;
    auto now = std::chrono::steady_clock::now();
    if (!misfireLogged || now - lastMisfireInfo >= std::chrono::seconds(300)) {
      misfireLogged = true;
      lastMisfireInfo = now;
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", a, limit, misfires);
    } else {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", a, limit, misfires);
    }
    return false;
  }
  std::map<std::string, uint64_t> perName;
  for (const auto& [key, stats] : tagFamilies) ++perName[key.first];
  const auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(a)));
  auto taggingOn = [&] { return !ctx.TaggingOff || !ctx.TaggingOff->load(); };
  bool blamed = false;
  for (const auto& [name, count] : perName) {
    if (count <= root) continue;
    blamed = true;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name, count, a,
                perName.size());
    if (onTagDenied) onTagDenied(name);
    if (ctx.ApiClient && taggingOn()) {
      api::Event event;
      event.Start = log::Now();
      event.UUID = log::Rand();
      event.Host = ctx.HostId;
      event.Type = "High Distinct Tag Rate";
      event.Metric = "agents." + ctx.AgentMetricName + ".tags.avg_tput";
      event.Level = "info";
      event.Message = "High distinct tag rate detected for " + runtime::Quote(name) +
                      ". Tag metrics disabled for that particular tag.";
      auto reply = ctx.ApiClient->Events.Create(event);
      if (reply.err)
        log::Warnf("Failed to send high distinct tag rate event [{}]: {}", event.Message, reply.err.text());
    }
  }
  if (blamed && taggingOn()) return true;
  if (!blamed) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", perName.size(), a);
    if (ctx.TaggingOff) ctx.TaggingOff->store(true);
  }
  // Tagging is off now, whether a blamed name could not be blocked alone or no name was to blame.
  if (ctx.ApiClient) {
    api::Event event;
    event.Start = log::Now();
    event.UUID = log::Rand();
    event.Host = ctx.HostId;
    event.Type = "High Distinct Tag Rate";
    event.Metric = "agents." + ctx.AgentMetricName + ".tags.avg_tput";
    event.Level = "warn";
    event.Message = "High distinct tag rate detected. Tag metrics disabled. Please contact Lumenor for support.";
    auto reply = ctx.ApiClient->Events.Create(event);
    if (reply.err) log::Warnf("Failed to send high distinct tag rate event [{}]: {}", event.Message, reply.err.text());
  }
  return true;
}

}  // namespace qz::pipeline
