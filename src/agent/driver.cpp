#include "agent/driver.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/capture_group.h"
#include "agent/health_group.h"
#include "agent/identity.h"
#include "agent/query_pipeline_group.h"
#include "agent/reporting_group.h"
#include "agent/task_group.h"
#include "log/log.h"
#include "net/url.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "runtime/ticker.h"

namespace qz::agent {

using namespace std::chrono_literals;

namespace {

class Driver {
 public:
  Driver(bool synResponseSampling, tcp::TcpConnectionHandlerFactory factory,
         std::shared_ptr<query::QueryEventChan> queryEvents, std::shared_ptr<const http::Tally> decoderTally,
         config::Config& cfg, const Options& options, const Settings& settings)
      : run_{cfg,
             options.sniffer,
             options.query,
             settings,
             std::string(kAgentName),
             std::string(kAgentVersion),
             runtime::Ticker::New(1s, 1s),
             std::make_shared<health::checkin::Table>()},
        health_(run_),
        reporting_(run_, synResponseSampling, std::move(decoderTally)),
        pipeline_(run_, std::move(queryEvents), reporting_.Samples()),
        capture_(run_, std::move(factory), reporting_.Samples(), reporting_.SynResponses(), health_) {}

  void Run() {
    LogStartup();
    // Each group uses only what the groups before it made. They stop in reverse: the capture
    // first, so that nothing new enters; then the query pipeline, downstream from its input; then
    // reporting, which ends the periodic tasks of every group before it lets the sender finish;
    // the query log, which nothing writes any more, closes last.
    const std::array<TaskGroup*, 4> groups{&health_, &reporting_, &pipeline_, &capture_};
    for (TaskGroup* group : groups) group->Start();
    capture_.Run();
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) (*group)->Stop();
    log::Printf("{} version {} exiting main", run_.name, run_.version);

    // A capture file corrupt part-way: what was read has been reported; the status says the
    // file was not read whole.
    // (A helper's stream that breaks off ends the agent as an interrupt does.)
    if (capture_.ReadError() && !run_.sniffer.dumpFile.empty())
      log::Fatalf("error reading {}: {}", run_.sniffer.dumpFile, capture_.ReadError().text());
  }

 private:
  void LogStartup() const;

  const RunContext run_;
  HealthGroup health_;
  ReportingGroup reporting_;
  QueryPipelineGroup pipeline_;
  CaptureGroup capture_;
};

void Driver::LogStartup() const {
  const SnifferOptions& o = run_.sniffer;
  const Settings& s = run_.settings;
  std::string ipv6 = o.supportIpv6.String() == "auto" ? "auto->" : "";
  ipv6 += s.supportIPv6 ? "enabled" : "disabled";
  std::vector<std::string> shownAggrUris;
  for (const auto& uri : s.aggrUris) shownAggrUris.push_back(net::RedactURL(uri));
  std::string subsampling =
      o.captureSubsampling ? fmt::format("subsampling 2**{}, ", o.captureSubsampling) : std::string();
  log::Printf(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} maxDigestSlots={}, "
      "{}sending to {} and {}",
      run_.name, run_.version, runtime::ToLower(o.captureMode), o.numProcs, run_.query.hostId, s.configuredBinding,
      ipv6, o.maxConn, o.maxQuerySlots, subsampling, runtime::FormatList(shownAggrUris), net::RedactURL(o.apiUri));
}

}  // namespace

void RunSnifferAgent(bool synResponseSampling, tcp::TcpConnectionHandlerFactory handlerFactory,
                     std::shared_ptr<query::QueryEventChan> queryEvents,
                     std::shared_ptr<const http::Tally> decoderTally, config::Config& cfg, const Options& options,
                     const Settings& settings) {
  Driver(synResponseSampling, std::move(handlerFactory), std::move(queryEvents), std::move(decoderTally), cfg, options,
         settings)
      .Run();
}

}  // namespace qz::agent
