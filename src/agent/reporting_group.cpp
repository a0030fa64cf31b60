#include "agent/reporting_group.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "health/checkin.h"
#include "log/log.h"
#include "pipeline/api_traffic.h"
#include "proto/es_http_exchange.h"
#include "runtime/robust_runner.h"
#include "runtime/text.h"

namespace qz::agent {

using namespace std::chrono_literals;
namespace checkin = health::checkin;

namespace {
constexpr size_t kSynResponseQueueCapacity = 64;
// How long the stop waits for the ticker's subscribers and the sender before it ends the process.
constexpr auto kShutdownReportDelay = 4s;
}  // namespace

ReportingGroup::ReportingGroup(const RunContext& run, bool synResponseSampling,
                               std::shared_ptr<const http::Tally> decoderTally)
    : run_(run),
      decoderTally_(std::move(decoderTally)),
      samples_(std::make_shared<telemetry::SampleChan>(telemetry::kSampleQueueCapacity)),
      synResponses_(synResponseSampling ? std::make_shared<tcp::SynResponseChan>(kSynResponseQueueCapacity) : nullptr),
      loginEvents_(std::make_shared<pipeline::LoginEventChan>(pipeline::kLoginEventsCapacity)),
      loginEventsDone_(std::make_shared<runtime::Chan<bool>>(0)),
      senderFinished_(std::make_shared<telemetry::aggregator::FinishedChan>(0)) {}

void ReportingGroup::Start() {
  const uint64_t host = run_.query.hostId;
  const bool dryRun = run_.query.dryRun;
  if (!dryRun) {
    auto state = run_.checkins->StartWithTimeout("GetApiTraffic", 0ns);
    auto traffic = run_.ticker->Subscribe("GetApiTraffic");
    runtime::GoRobust("GetApiTraffic", [state, traffic, samples = samples_, host, name = run_.name] {
      pipeline::GetApiTraffic(*samples, host, name, traffic->C(), *state);
      traffic->Unsubscribe();
      state->Exit();
    });
  }
  if (synResponses_) {
    GoSampler(run_, "SampleSynResponseEvents",
              [syn = synResponses_, samples = samples_, host, dryRun](runtime::Chan<runtime::Tick>& ticks) {
                pipeline::SampleSynResponseEvents(*syn, ticks, *samples, host, dryRun);
              });
  }
  if (run_.query.esQueryEvents) {
    GoSampler(run_, "SampleEsDecoder",
              [samples = samples_, host, dryRun, tally = decoderTally_](runtime::Chan<runtime::Tick>& ticks) {
                proto::SampleEsDecoder(ticks, *samples, host, dryRun,
                                       fmt::format("agents.{}.query_decoder", pipeline::kAgentMetricName), *tally);
              });
  }
  loginEventPlace_.Set(loginEvents_);
  GoSampler(run_, "SampleLoginFailureEvents",
            [place = &loginEventPlace_, samples = samples_, done = loginEventsDone_, host,
             dryRun](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SampleLoginFailureEvents(*place, ticks, *samples, host, dryRun, done.get());
            });

  if (dryRun) {
    Go("DiscardSamples", [samples = samples_] {
      while (samples->recv()) {
      }
    });
  } else {
    runtime::GoRobust(
        "SendToAggregator", [uris = run_.settings.aggrUris, binary = run_.sniffer.aggrBinProto, name = run_.name,
                             samples = samples_, finished = senderFinished_, checkins = run_.checkins] {
          if (auto err = telemetry::SendToAggregator(uris, binary, name, *samples, finished.get(), *checkins))
            log::Fatalln(err.text());
        });
  }
}

void ReportingGroup::Stop() {
  loginEvents_->close();
  loginEventsDone_->recv();
  run_.ticker->Stop();

  // Should a subscriber or the sender hang, the process still ends, saying which one it was.
  Go("ShutdownReport", [ticker = run_.ticker, name = run_.name, version = run_.version] {
    std::this_thread::sleep_for(kShutdownReportDelay);
    std::vector<std::string> left;
    for (const auto& [subscriber, dropped] : ticker->DroppedDetails())
      if (subscriber != "ticker") left.push_back(subscriber);
    if (!left.empty())
      log::Printf("{} version {} exiting main. Some tickers didn't exit: {}", name, version, runtime::FormatList(left));
    else log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", name, version);
    log::Exit(0);
  });

  run_.ticker->FinishCh().recv();
  samples_->close();
  if (!run_.query.dryRun) senderFinished_->recv();
  // The SYN response sampler has ended with the ticker; the queue is closed only now, when no
  // sniffer can send on it any more.
  if (synResponses_) synResponses_->close();
}

}  // namespace qz::agent
