#pragma once
// The family-metrics task: reads every query event (the fan-out's lossless output), adds it into
// its families, writes one telemetry sample a second and forgets idle families once a minute.
#include <memory>

#include "api/client.h"
#include "health/checkin.h"
#include "metrics/family_metrics.h"
#include "pipeline/high_tag_rate.h"
#include "query/query_event.h"
#include "runtime/ticker.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// Returns when the one-second ticks end, or when the events end (except in dry-run, where it goes
// on ticking, and ends after a tick at the zero time). An absent `onTagDenied` is the default one;
// `queryTags` is present only when query tags are collected.
void SampleMetrics(query::QueryEventChan& events, telemetry::SampleChan& samples,
                   runtime::Chan<runtime::Tick>& secondTicks, runtime::Chan<runtime::Tick>& minuteTicks,
                   TagDeniedFunc onTagDenied, metrics::QueryTagChan* queryTags, api::Client* apiClient,
                   health::checkin::State& checkin, const metrics::FamilySettings& settings);

}  // namespace qz::pipeline
