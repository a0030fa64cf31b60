#include "agent/health_group.h"

#include <map>
#include <string>
#include <utility>

#include "agent/config_init.h"
#include "api/client.h"
#include "health/checkin.h"
#include "health/profiler.h"
#include "health/shutdown_handler.h"
#include "log/log.h"
#include "runtime/robust_runner.h"

namespace qz::agent {

namespace checkin = health::checkin;
namespace features = health::features;

void HealthGroup::Start() {
  const auto& s = run_.settings;
  const uint64_t host = run_.query.hostId;
  Go("HandleStandardSignals", [client = s.client, host, name = run_.name, version = run_.version] {
    health::HandleStandardSignals(client, host, name, version, [] { log::Exit(0); });
  });
  if (run_.sniffer.fetchConfig) ReportConfiguration();
  OpenQueryLog();
  if (!run_.sniffer.profiling.empty()) {
    Go("Profile", [client = s.client, host, name = run_.name, spec = run_.sniffer.profiling] {
      if (auto err = health::Profile(*client, host, name, spec)) log::Println(err.text());
    });
  }

  run_.checkins->Setup(run_.name, run_.version, run_.cfg.BuildVersion, s.client);
  if (!run_.query.dryRun) {
    run_.checkins->Send(host);
    checkin::SendStartupEvent(*s.client, host, run_.name, run_.version);
    auto sub = run_.ticker->Subscribe("SendLoop");
    runtime::GoRobust("SendLoop",
                      [sub, checkins = run_.checkins, token = run_.sniffer.apiToken, host, period = s.checkinPeriod] {
                        checkins->SendLoop(token, host, sub->C(), checkin::WallClock, period);
                        sub->Unsubscribe();
                      });
  }
  InitFeatures();
}

void HealthGroup::Stop() {
  if (!queryLog_) return;
  log::SetQueryLog(nullptr);
  (void)queryLog_->Flush();
}

void HealthGroup::ReportConfiguration() {
  std::map<std::string, api::ConfigElem> report;
  for (auto& [option, current] : run_.cfg.CurrentConfig())
    report[option] = api::ConfigElem{ShownValue(option, current.Value), current.Source, current.Sensitive};
  if (auto reply = run_.settings.client->Agents.ReportConfig(run_.query.hostId, run_.name, report); reply.err)
    log::Warnf("can't report config to API: {}", reply.err.text());
}

void HealthGroup::OpenQueryLog() {
  const std::string& path = run_.query.queryLog;
  if (path.empty()) return;
  auto queryLog = log::QueryLog::Open(path, run_.sniffer.queryLogBufferSize);
  if (!queryLog) {
    // A warning with the reason: the file may have been refused (a link, not a regular file, a
    // directory other users can change), which the operator must see.
    log::Warnf("couldn't open {} to log queries: {}", path, queryLog.error().text());
    return;
  }
  queryLog_ = std::move(*queryLog);
  log::SetQueryLog(queryLog_);
  auto sub = run_.ticker->Subscribe("CsvWriter");
  Go("CsvWriter", [sub, queryLog = queryLog_] {
    while (sub->C().recv()) {
      if (auto err = queryLog->Flush()) log::Debugf("query log: {}", err.text());
    }
    sub->Unsubscribe();
  });
}

void HealthGroup::InitFeatures() {
  queryMetrics_ = features_->Register("Query Metrics", "On-host query metrics");
  queryMetrics_->SetState(features::ServiceState::Initializing);
  auto querySamples = features_->Register("Query Samples", "Query samples");
  querySamples->SetState(run_.sniffer.disableSampling ? features::ServiceState::Disabled : features::ServiceState::Ok);
  auto sub = run_.ticker->Subscribe("FeatureSendLoop");
  runtime::GoRobust("FeatureSendLoop", [sub, registry = features_, client = run_.settings.client, name = run_.name,
                                        host = run_.query.hostId] {
    features::AgentsApi api(*client);
    registry->SendLoop(name, host, api, sub->C());
    sub->Unsubscribe();
  });
}

}  // namespace qz::agent
