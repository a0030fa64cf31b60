#include "pipeline/sample_metrics.h"

#include "log/log.h"
#include "metrics/liveness.h"
#include "runtime/select.h"

namespace qz::pipeline {

void SampleMetrics(query::QueryEventChan& events, telemetry::SampleChan& samples,
                   runtime::Chan<runtime::Tick>& secondTicks, runtime::Chan<runtime::Tick>& minuteTicks,
                   TagDeniedFunc onTagDenied, metrics::QueryTagChan* queryTags, api::Client* apiClient,
                   health::checkin::State& checkin, const metrics::FamilySettings& settings) {
  if (!onTagDenied) onTagDenied = DefaultTagDenied(settings.TaggingOff);
  HighTagRateContext ctx{settings.HostId, settings.AgentMetricName, settings.MaxAvgDigestRate, settings.TaggingOff,
                         apiClient};
  auto made = metrics::FamilyMetrics::New(
      settings, queryTags, [&](const metrics::TagFamilies& tags) { return handleHighTagRate(tags, onTagDenied, ctx); });
  if (!made) {
    checkin.Error(made.error().text());
    log::Writef(log::ERROR, "SampleMetrics: {}", made.error().text());
    return;
  }
  metrics::FamilyMetrics& families = **made;

  bool eventsOpen = true;
  bool done = false;
  runtime::Select withEvents, ticksOnly;
  auto onSecond = [&](std::optional<runtime::Tick> tick) {
    if (!tick) {
      done = true;
      return;
    }
    auto t = static_cast<log::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    if (auto sample = families.Second(t)) {
      samples.send(std::move(*sample));
      metrics::SetCheckPoint();
      checkin.Ok();
      if (settings.DryRun && tick->time_since_epoch().count() == 0) done = true;
    }
  };
  auto onMinute = [&](std::optional<runtime::Tick> tick) {
    if (tick) families.Minute();
  };
  // Events arrive in runs (the fan-out forwards them so): the one the Select took and those
  // ready behind it are handled before waiting again, a bounded number so that ticks keep their
  // turn.
  constexpr size_t kMaxRun = 1024;
  std::vector<query::QueryEventPtr> run;
  auto onEvent = [&](std::optional<query::QueryEventPtr> event) {
    if (!event) {
      // Without events the task has nothing left to do, but in dry-run it keeps reporting.
      eventsOpen = false;
      done = !settings.DryRun;
      return;
    }
    run.clear();
    run.push_back(std::move(*event));
    events.tryRecvBatch(run, kMaxRun - 1);
    families.AddRun(run);
    run.clear();
  };
  withEvents.recv(secondTicks, onSecond).recv(minuteTicks, onMinute).recv(events, onEvent);
  ticksOnly.recv(secondTicks, onSecond).recv(minuteTicks, onMinute);
  while (!done) (eventsOpen ? withEvents : ticksOnly).wait();
}

}  // namespace qz::pipeline
