#include "agent/query_pipeline_group.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "health/checkin.h"
#include "log/log.h"
#include "pipeline/process_tags.h"
#include "pipeline/sample_metrics.h"
#include "runtime/robust_runner.h"

namespace qz::agent {

using namespace std::chrono_literals;
using runtime::Chan;
namespace checkin = health::checkin;

namespace {
constexpr size_t kQuerySampleQueueCapacity = query::kQueryEventQueueCapacity / 10;
}  // namespace

QueryPipelineGroup::QueryPipelineGroup(const RunContext& run, std::shared_ptr<query::QueryEventChan> queryEvents,
                                       std::shared_ptr<telemetry::SampleChan> samples)
    : run_(run),
      queryEvents_(std::move(queryEvents)),
      samples_(std::move(samples)),
      digestStates_(std::make_shared<pipeline::SampleDigestStateChan>(
          static_cast<size_t>(std::max<int64_t>(0, run.sniffer.digestQueueSize)))),
      sampleStatsFinished_(std::make_shared<Chan<int>>(0)) {
  const bool dryRun = run.query.dryRun;
  if (!run.sniffer.disableSampling)
    querySamples_ = std::make_shared<pipeline::QuerySampleChan>(kQuerySampleQueueCapacity);
  // The metrics link answers on it, or in dry-run the drain of the query samples.
  if (!dryRun || querySamples_) quitSendSamples_ = std::make_shared<Chan<int>>(0);
  if (!dryRun) metricsExitRequest_ = std::make_shared<pipeline::ExitRequestPlace>();
  if (run.query.enableQueryTags) queryTags_ = std::make_shared<metrics::QueryTagChan>(metrics::kQueryTagQueueCapacity);
}

void QueryPipelineGroup::Start() {
  StartMetricsLink();
  const bool block = run_.sniffer.blockFanout;
  fanOut_ = pipeline::FanOut(queryEvents_, query::kQueryEventQueueCapacity, block ? 2 : 1, block ? 0 : 1);
  StartTags();
  StartFamilyMetrics();
  StartSampling();
}

void QueryPipelineGroup::Stop() {
  queryEvents_->close();
  sampleStatsFinished_->recv();
  digestStates_->close();
  if (querySamples_) querySamples_->close();
  if (metricsExitRequest_) metricsExitRequest_->Close();
  if (quitSendSamples_) quitSendSamples_->recv();
}

void QueryPipelineGroup::StartMetricsLink() {
  if (run_.query.dryRun) {
    if (!querySamples_) return;
    Go("DiscardQuerySamples", [in = querySamples_, done = quitSendSamples_] {
      while (in->recv()) {
      }
      done->send(0);
    });
    return;
  }
  runtime::GoRobust("ConnectToMetrics", [samples = querySamples_, quit = quitSendSamples_, place = metricsExitRequest_,
                                         runDir = run_.sniffer.runDir, peer = run_.sniffer.metricsAgentName,
                                         host = run_.query.hostId, checkins = run_.checkins] {
    pipeline::ConnectToMetrics(samples.get(), *quit, runDir, peer, host, nullptr, *place, checkins);
  });
}

void QueryPipelineGroup::StartTags() {
  if (!queryTags_) return;
  pipeline::TagSettings tagSettings;
  tagSettings.HostId = run_.query.hostId;
  tagSettings.Lists = run_.settings.pipeline.Tags;
  tagSettings.MaxTagSlots = static_cast<uint64_t>(std::max<int64_t>(0, run_.query.maxTagSlots));
  tagSettings.Period = std::chrono::seconds(std::max<int64_t>(0, run_.query.queryTagsPeriod));
  auto state = run_.checkins->StartWithTimeout("ProcessTags", 0ns);
  auto ticks = run_.ticker->Subscribe("ProcessTags");
  runtime::GoRobust("ProcessTags", [state, ticks, tags = queryTags_, client = run_.settings.client, samples = samples_,
                                    name = run_.cfg.Name, tagSettings] {
    pipeline::ResultLogger reporter;
    pipeline::ProcessTags(*tags, ticks->C(), client, reporter, name, samples.get(), tagSettings);
    ticks->Unsubscribe();
    state->Exit();
  });
  log::Printf("Query Tags enabled");
}

void QueryPipelineGroup::StartFamilyMetrics() {
  auto state = run_.checkins->StartWithTimeout("SampleMetrics", 0ns);
  auto ticks = run_.ticker->Subscribe("SampleMetrics");
  auto family = std::make_shared<const metrics::FamilySettings>(run_.settings.pipeline.Family);
  runtime::GoRobust("SampleMetrics", [state, ticks, events = fanOut_.Outputs[0], samples = samples_, tags = queryTags_,
                                      family, client = run_.settings.client] {
    // The minute ticks of this task alone.
    auto minutes = runtime::Ticker::New(60s, -1ns);
    auto minuteTicks = minutes->Subscribe("SampleMetrics.minute");
    pipeline::SampleMetrics(*events, *samples, ticks->C(), minuteTicks->C(), nullptr, tags.get(), client.get(), *state,
                            *family);
    minuteTicks->Unsubscribe();
    minutes->Stop();
    ticks->Unsubscribe();
    state->Exit();
  });
}

void QueryPipelineGroup::StartSampling() {
  auto sampling = std::make_shared<const pipeline::SamplingSettings>(run_.settings.pipeline.Sampling);
  GoSampler(run_, "TrackSamplesDigests",
            [states = digestStates_, samples = samples_, sampling](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::TrackSamplesDigests(*states, ticks, *samples, *sampling);
            });

  runtime::GoRobust(
      "SampleStats", [ticker = run_.ticker, events = fanOut_.Outputs[1], querySamples = querySamples_,
                      states = digestStates_, finished = sampleStatsFinished_, sampling, client = run_.settings.client,
                      checkins = run_.checkins, size = run_.sniffer.digestQueueSize, slots = run_.sniffer.maxQuerySlots,
                      obfuscation = run_.sniffer.queryObfuscation] {
        checkins->Update("SampleStats", checkin::status::Started, "");
        auto digestTicks = ticker->Subscribe("DigestQueue");
        auto queue = pipeline::DigestQueue::NewDigestQueue(
            static_cast<size_t>(std::max<int64_t>(1, size)), static_cast<uint64_t>(std::max<int64_t>(0, slots)),
            obfuscation, pipeline::DigestQueue::ApiBulkCreate(*client), digestTicks, *checkins);
        if (!queue) log::Fatalf("digest queue: {}", queue.error().text());
        pipeline::SampleStats(*events, **queue, querySamples.get(), states.get(), false, *sampling);
        // The digest queue is closed while its ticks still come, so that its sender sends what it
        // holds at the next one before the subscription is given up.
        (*queue)->Close();
        queue = runtime::Error("closed");
        digestTicks->Unsubscribe();
        finished->send(0);
        checkins->Update("SampleStats", checkin::status::Exited, "");
      });
}

}  // namespace qz::agent
