#include "agent/driver.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config_init.h"
#include "agent/identity.h"
#include "api/client.h"
#include "capture/network_devices.h"
#include "health/checkin.h"
#include "health/features.h"
#include "health/profiler.h"
#include "health/shutdown_handler.h"
#include "log/log.h"
#include "log/query_log.h"
#include "log/rand.h"
#include "log/ts.h"
#include "net/url.h"
#include "runtime/chan.h"
#include "runtime/robust_runner.h"
#include "runtime/signals.h"
#include "runtime/strings.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "runtime/ticker.h"
#include "tcp/capture_file.h"
#include "tcp/capture_helper.h"
#include "tcp/connection_sniffer.h"
#include "tcp/watchdog.h"
#include "pipeline/api_traffic.h"
#include "pipeline/fan_out.h"
#include "pipeline/metrics_link.h"
#include "pipeline/process_tags.h"
#include "pipeline/sample_metrics.h"
#include "pipeline/sample_stats.h"
#include "pipeline/statistics.h"
#include "proto/es_http_exchange.h"
#include "telemetry/aggregator_senders.h"
#include "telemetry/names.h"
#include "telemetry/sample.h"

namespace qz::agent {

using namespace std::chrono_literals;
using runtime::Chan;
using runtime::Unit;
namespace checkin = health::checkin;
namespace features = health::features;

std::shared_ptr<proto::QueryEventChan> QueryEvents() {
  static auto events = std::make_shared<proto::QueryEventChan>(proto::kQueryEventQueueCapacity);
  return events;
}

namespace {

// Made when the program is loaded, as the handlers expect.
[[maybe_unused]] const auto loadTimeQueryEvents = QueryEvents();

using pipeline::QuerySampleChan;
constexpr size_t kQuerySampleQueueCapacity = proto::kQueryEventQueueCapacity / 10;
constexpr size_t kConnectionEventQueueCapacity = 64;

constexpr auto kNoDeviceMatchedPause = 60s;
constexpr auto kEarlierSnifferExitDelay = 10s;
constexpr auto kShutdownReportDelay = 4s;

// Tasks that run until the process ends: they are never joined, and everything they use is
// shared with them.
void Go(std::string name, std::function<void()> body) { runtime::Task(std::move(name), std::move(body)).detach(); }

// A robust sampler: reports "Started" and "Exited" under its name around its body, which gets
// the ticks of a subscription under the same name, given up when the body returns.
void GoSampler(const std::shared_ptr<runtime::Ticker>& ticker, const std::string& name,
               std::function<void(runtime::Chan<runtime::Tick>&)> body) {
  auto sub = ticker->Subscribe(name);
  runtime::GoRobust(name, [name, sub, body = std::move(body)] {
    checkin::Update(name, checkin::status::Started, "");
    body(sub->C());
    sub->Unsubscribe();
    checkin::Update(name, checkin::status::Exited, "");
  });
}

class Driver {
 public:
  Driver(bool synResponseSampling, tcp::TcpConnectionHandlerFactory factory, config::Config& cfg,
         const Options& options, const Settings& settings)
      : synResponseSampling_(synResponseSampling),
        factory_(std::move(factory)),
        cfg_(cfg),
        o_(options.sniffer),
        q_(options.query),
        s_(settings),
        name_(kAgentName),
        version_(kAgentVersion) {}

  void Run() {
    StartUp();
    Capture();
    ShutDown();
    // A capture file corrupt part-way: what was read has been reported; the status says the
    // file was not read whole.
    // (A helper's stream that breaks off ends the agent as an interrupt does.)
    if (captureReadError_ && !o_.dumpFile.empty())
      log::Fatalf("error reading {}: {}", o_.dumpFile, captureReadError_.text());
  }

 private:
  void StartUp();
  void Capture();
  void ShutDown();

  void LogStartup();
  void ReportConfiguration();
  void OpenQueryLog();
  void InitFeatures();
  void StartCaptureFileOrHelper(tcp::SnifferResult result, const std::string& what);
  void CaptureLiveDevices();
  void Configure(tcp::TcpConnectionSniffer& sniffer);
  void StartPacketStats(const std::string& device, const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer,
                        bool first);
  uint16_t SnifferFlags() const { return static_cast<uint16_t>(o_.captureSubsampling * 256 + 1); }

  const bool synResponseSampling_;
  const tcp::TcpConnectionHandlerFactory factory_;
  config::Config& cfg_;
  const SnifferOptions& o_;
  const QueryOptions& q_;
  const Settings& s_;
  const std::string name_;
  const std::string version_;
  bool supportIPv6_ = false;
  runtime::Error captureReadError_;

  std::shared_ptr<runtime::Ticker> ticker_;
  std::shared_ptr<log::QueryLog> queryLog_;
  std::shared_ptr<telemetry::SampleChan> samples_;
  std::shared_ptr<QuerySampleChan> querySamples_;
  std::shared_ptr<Chan<int>> quitSendSamples_;  // made when something will answer on it
  std::shared_ptr<pipeline::ExitRequestPlace> metricsExitRequest_;
  std::shared_ptr<tcp::WatchdogQuitChan> watchdogQuit_;
  std::shared_ptr<telemetry::aggregator::FinishedChan> senderFinished_;
  std::shared_ptr<tcp::ConnectionEventChan> connectionEvents_;
  std::shared_ptr<tcp::SynResponseChan> synResponses_;
  std::shared_ptr<pipeline::LoginEventChan> loginEvents_;
  std::shared_ptr<Chan<bool>> loginEventsDone_;
  std::shared_ptr<features::Feature> queryMetricsFeature_;
  bool senderStarted_ = false;

  void StartQueryPipeline();
  pipeline::FanOutResult fanOut_;
  std::shared_ptr<pipeline::SampleDigestStateChan> digestStates_;
  std::shared_ptr<metrics::QueryTagChan> queryTags_;
  std::shared_ptr<Chan<int>> sampleStatsFinished_;
};

void Driver::LogStartup() {
  std::string ipv6 = o_.supportIpv6.String() == "auto" ? "auto->" : "";
  ipv6 += s_.supportIPv6 ? "enabled" : "disabled";
  std::vector<std::string> shownAggrUris;
  for (const auto& uri : s_.aggrUris) shownAggrUris.push_back(net::RedactURL(uri));
  std::string subsampling =
      o_.captureSubsampling ? fmt::format("subsampling 2**{}, ", o_.captureSubsampling) : std::string();
  log::Printf("{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} maxDigestSlots={}, "
              "{}sending to {} and {}",
              name_, version_, runtime::ToLower(o_.captureMode), o_.numProcs, q_.hostId, s_.configuredBinding, ipv6,
              o_.maxConn, o_.maxQuerySlots, subsampling, runtime::FormatList(shownAggrUris),
              net::RedactURL(o_.apiUri));
}

void Driver::ReportConfiguration() {
  std::map<std::string, api::ConfigElem> report;
  for (auto& [option, current] : cfg_.CurrentConfig())
    report[option] = api::ConfigElem{ShownValue(option, current.Value), current.Source, current.Sensitive};
  if (auto reply = s_.client->Agents.ReportConfig(q_.hostId, name_, report); reply.err)
    log::Warnf("can't report config to API: {}", reply.err.text());
}

void Driver::OpenQueryLog() {
  if (q_.queryLog.empty()) return;
  auto queryLog = log::QueryLog::Open(q_.queryLog, o_.queryLogBufferSize);
  if (!queryLog) {
    // A warning with the reason: the file may have been refused (a link, not a regular file, a
    // directory other users can change), which the operator must see.
    log::Warnf("couldn't open {} to log queries: {}", q_.queryLog, queryLog.error().text());
    return;
  }
  queryLog_ = std::move(*queryLog);
  log::SetQueryLog(queryLog_);
  auto sub = ticker_->Subscribe("CsvWriter");
  Go("CsvWriter", [sub, queryLog = queryLog_] {
    while (sub->C().recv()) {
      if (auto err = queryLog->Flush()) log::Debugf("query log: {}", err.text());
    }
    sub->Unsubscribe();
  });
}

void Driver::InitFeatures() {
  queryMetricsFeature_ = features::Register("Query Metrics", "On-host query metrics");
  queryMetricsFeature_->SetState(features::ServiceState::Initializing);
  auto querySamples = features::Register("Query Samples", "Query samples");
  querySamples->SetState(o_.disableSampling ? features::ServiceState::Disabled : features::ServiceState::Ok);
  auto sub = ticker_->Subscribe("FeatureSendLoop");
  runtime::GoRobust("FeatureSendLoop", [sub, client = s_.client, name = name_, host = q_.hostId] {
    features::AgentsApi api(*client);
    features::SendLoop(name, host, api, sub->C());
    sub->Unsubscribe();
  });
}

// The query pipeline: the fan-out of the query-event queue, the tag task, and the family-metrics,
// digest-tracking and sampling tasks. With handlers that produce no events it idles.
void Driver::StartQueryPipeline() {
  fanOut_ = pipeline::FanOut(QueryEvents(), proto::kQueryEventQueueCapacity, o_.blockFanout ? 2 : 1,
                             o_.blockFanout ? 0 : 1);
  digestStates_ = std::make_shared<pipeline::SampleDigestStateChan>(
      static_cast<size_t>(std::max<int64_t>(0, o_.digestQueueSize)));
  auto family = std::make_shared<const metrics::FamilySettings>(s_.pipeline.Family);
  auto sampling = std::make_shared<const pipeline::SamplingSettings>(s_.pipeline.Sampling);
  api::Client* client = s_.client.get();

  if (q_.enableQueryTags) {
    queryTags_ = std::make_shared<metrics::QueryTagChan>(metrics::kQueryTagQueueCapacity);
    pipeline::TagSettings tagSettings;
    tagSettings.HostId = q_.hostId;
    tagSettings.Lists = s_.pipeline.Tags;
    tagSettings.MaxTagSlots = static_cast<uint64_t>(std::max<int64_t>(0, q_.maxTagSlots));
    tagSettings.Period = std::chrono::seconds(std::max<int64_t>(0, q_.queryTagsPeriod));
    auto state = checkin::StartWithTimeout("ProcessTags", 0ns);
    auto ticks = ticker_->Subscribe("ProcessTags");
    runtime::GoRobust("ProcessTags", [state, ticks, tags = queryTags_, client = s_.client, samples = samples_,
                                      name = cfg_.Name, tagSettings] {
      pipeline::ResultLogger reporter;
      pipeline::ProcessTags(*tags, ticks->C(), client, reporter, name, samples.get(), tagSettings);
      ticks->Unsubscribe();
      state->Exit();
    });
    log::Printf("Query Tags enabled");
  }

  auto metricsState = checkin::StartWithTimeout("SampleMetrics", 0ns);
  auto metricsTicks = ticker_->Subscribe("SampleMetrics");
  runtime::GoRobust("SampleMetrics", [metricsState, metricsTicks, events = fanOut_.Outputs[0], samples = samples_,
                                      tags = queryTags_, client, family, keep = s_.client] {
    // The minute ticks of this task alone.
    auto minutes = runtime::Ticker::New(60s, -1ns);
    auto minuteTicks = minutes->Subscribe("SampleMetrics.minute");
    pipeline::SampleMetrics(*events, *samples, metricsTicks->C(), minuteTicks->C(), nullptr, tags.get(), client,
                            *metricsState, *family);
    minuteTicks->Unsubscribe();
    minutes->Stop();
    metricsTicks->Unsubscribe();
    metricsState->Exit();
  });

  GoSampler(ticker_, "TrackSamplesDigests",
            [states = digestStates_, samples = samples_, sampling](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::TrackSamplesDigests(*states, ticks, *samples, *sampling);
            });

  sampleStatsFinished_ = std::make_shared<Chan<int>>(0);
  runtime::GoRobust("SampleStats", [ticker = ticker_, events = fanOut_.Outputs[1], querySamples = querySamples_,
                                    states = digestStates_, finished = sampleStatsFinished_, sampling, client,
                                    keep = s_.client, size = o_.digestQueueSize, slots = o_.maxQuerySlots,
                                    obfuscation = o_.queryObfuscation] {
    checkin::Update("SampleStats", checkin::status::Started, "");
    auto digestTicks = ticker->Subscribe("DigestQueue");
    auto queue = pipeline::DigestQueue::NewDigestQueue(static_cast<size_t>(std::max<int64_t>(1, size)),
                                                       static_cast<uint64_t>(std::max<int64_t>(0, slots)),
                                                       obfuscation, pipeline::DigestQueue::ApiBulkCreate(*client),
                                                       digestTicks);
    if (!queue) log::Fatalf("digest queue: {}", queue.error().text());
    pipeline::SampleStats(*events, **queue, querySamples.get(), states.get(), false, *sampling);
    // The digest queue is closed while its ticks still come, so that its sender sends what it
    // holds at the next one before the subscription is given up.
    (*queue)->Close();
    queue = runtime::Error("closed");
    digestTicks->Unsubscribe();
    finished->send(0);
    checkin::Update("SampleStats", checkin::status::Exited, "");
  });
}

void Driver::StartUp() {
  ticker_ = runtime::Ticker::New(1s, 1s);
  supportIPv6_ = s_.supportIPv6;
  LogStartup();

  Go("HandleStandardSignals", [client = s_.client, host = q_.hostId, name = name_, version = version_] {
    health::HandleStandardSignals(client, host, name, version, [] { log::Exit(0); });
  });
  if (o_.fetchConfig) ReportConfiguration();
  OpenQueryLog();
  if (!o_.profiling.empty()) {
    Go("Profile", [client = s_.client, host = q_.hostId, name = name_, spec = o_.profiling] {
      if (auto err = health::Profile(*client, host, name, spec)) log::Println(err.text());
    });
  }

  checkin::Setup(name_, version_, cfg_.BuildVersion, s_.client);
  if (!q_.dryRun) {
    checkin::Send(q_.hostId);
    checkin::SendStartupEvent(*s_.client, q_.hostId, name_, version_);
  }

  samples_ = std::make_shared<telemetry::SampleChan>(telemetry::kSampleQueueCapacity);
  if (!o_.disableSampling) {
    querySamples_ = std::make_shared<QuerySampleChan>(kQuerySampleQueueCapacity);
    if (q_.dryRun) {
      quitSendSamples_ = std::make_shared<Chan<int>>(0);
      Go("DiscardQuerySamples", [in = querySamples_, done = quitSendSamples_] {
        while (in->recv()) {
        }
        done->send(0);
      });
    }
  }
  if (!q_.dryRun) {
    quitSendSamples_ = std::make_shared<Chan<int>>(0);
    metricsExitRequest_ = std::make_shared<pipeline::ExitRequestPlace>();
    runtime::GoRobust("ConnectToMetrics", [samples = querySamples_, quit = quitSendSamples_,
                                           place = metricsExitRequest_, runDir = o_.runDir,
                                           peer = o_.metricsAgentName, host = q_.hostId] {
      pipeline::ConnectToMetrics(samples.get(), *quit, runDir, peer, host, nullptr, *place);
    });
  }

  watchdogQuit_ = std::make_shared<tcp::WatchdogQuitChan>(0);
  senderFinished_ = std::make_shared<telemetry::aggregator::FinishedChan>(0);

  if (!q_.dryRun) {
    auto sub = ticker_->Subscribe("SendLoop");
    runtime::GoRobust("SendLoop", [sub, token = o_.apiToken, host = q_.hostId, period = s_.checkinPeriod] {
      checkin::SendLoop(token, host, sub->C(), checkin::WallClock, period);
      sub->Unsubscribe();
    });
    auto state = checkin::StartWithTimeout("GetApiTraffic", 0ns);
    auto traffic = ticker_->Subscribe("GetApiTraffic");
    runtime::GoRobust("GetApiTraffic", [state, traffic, samples = samples_, host = q_.hostId, name = name_] {
      pipeline::GetApiTraffic(*samples, host, name, traffic->C(), *state);
      traffic->Unsubscribe();
      state->Exit();
    });
  }
  InitFeatures();

  StartQueryPipeline();

  connectionEvents_ = std::make_shared<tcp::ConnectionEventChan>(kConnectionEventQueueCapacity);
  const uint64_t host = q_.hostId;
  const bool dryRun = q_.dryRun;
  GoSampler(ticker_, "SampleSnifferEvents",
            [events = connectionEvents_, samples = samples_, host, dryRun](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SampleSnifferEvents(*events, ticks, *samples, host, dryRun);
            });
  if (synResponseSampling_) {
    synResponses_ = std::make_shared<tcp::SynResponseChan>(kConnectionEventQueueCapacity);
    GoSampler(ticker_, "SampleSynResponseEvents",
              [syn = synResponses_, samples = samples_, host, dryRun](runtime::Chan<runtime::Tick>& ticks) {
                pipeline::SampleSynResponseEvents(*syn, ticks, *samples, host, dryRun);
              });
  }
  if (q_.esQueryEvents) {
    GoSampler(ticker_, "SampleEsDecoder", [samples = samples_, host, dryRun](runtime::Chan<runtime::Tick>& ticks) {
      proto::SampleEsDecoder(ticks, *samples, host, dryRun,
                             fmt::format("agents.{}.query_decoder", pipeline::kAgentMetricName));
    });
  }
  loginEventsDone_ = std::make_shared<Chan<bool>>(0);
  loginEvents_ = std::make_shared<pipeline::LoginEventChan>(pipeline::kLoginEventsCapacity);
  pipeline::SetLoginEvents(loginEvents_);
  GoSampler(ticker_, "SampleLoginFailureEvents",
            [samples = samples_, done = loginEventsDone_, host, dryRun](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SampleLoginFailureEvents(ticks, *samples, host, dryRun, done.get());
            });

  if (dryRun) {
    Go("DiscardSamples", [samples = samples_] {
      while (samples->recv()) {
      }
    });
  } else {
    senderStarted_ = true;
    runtime::GoRobust("SendToAggregator", [uris = s_.aggrUris, binary = o_.aggrBinProto, name = name_,
                                           samples = samples_, finished = senderFinished_] {
      if (auto err = telemetry::SendToAggregator(uris, binary, name, *samples, finished.get()))
        log::Fatalln(err.text());
    });
  }
}

void Driver::Configure(tcp::TcpConnectionSniffer& sniffer) {
  sniffer.reportIncompletePayload = kReportIncompletePayload;
  sniffer.syncMode = s_.captureMode;
  sniffer.ConnectionEvent = connectionEvents_;
}

void Driver::StartPacketStats(const std::string& device, const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer,
                              bool first) {
  GoSampler(ticker_, "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device),
            [device, sniffer, first, samples = samples_, host = q_.hostId, dryRun = q_.dryRun,
             scaling = s_.scalingFactor](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SamplePacketStats(device, *sniffer, ticks, *samples, host, first, dryRun, scaling);
            });
}

void Driver::StartCaptureFileOrHelper(tcp::SnifferResult result, const std::string& what) {
  if (result.err) log::Fatalf("{}: {}", what, result.err.text());
  auto sniffer = result.sniffer;
  Configure(*sniffer);
  // No packet-statistics task: libpcap keeps no statistics for a file or a stream, so it could
  // only warn about that once a second.
  checkin::Update("sniffer.Run", checkin::status::Started, "");
  sniffer->Run(static_cast<uint32_t>(o_.maxConn));
  checkin::Update("sniffer.Run", checkin::status::Exited, "");
  captureReadError_ = sniffer->ReadError();
  std::this_thread::sleep_for(1s);
}

void Driver::CaptureLiveDevices() {
  std::string ipv6Error;
  for (;;) {
    auto all = capture::GetCaptureDevices(o_.captureDevice, o_.binding, supportIPv6_, false);
    std::vector<std::string> texts;
    for (const auto& d : all) texts.push_back(d.String());
    log::Printf("Capture devices ({}) can be: {}", all.size(), runtime::FormatList(texts));

    std::vector<capture::Netdevice> devices;
    std::vector<std::string> kept;
    for (const auto& d : all) {
      if (d.Err || d.Binds.empty()) continue;
      devices.push_back(d);
      kept.push_back(d.String());
    }
    if (devices.size() < all.size()) {
      if (!devices.empty())
        log::Printf("Capture devices ({}) will be: {}", devices.size(), runtime::FormatList(kept));
      else
        log::Warnf("No capture device matched binding={}", o_.binding);
      if (!q_.dryRun) std::this_thread::sleep_for(kNoDeviceMatchedPause);
    }

    const size_t n = devices.size();
    bool restart = false;
    for (size_t k = 1; k <= n && !restart; ++k) {
      const auto& device = devices[k - 1];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", name_, k, n, device.String());
      auto result = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(
          device.Name, device.Binds, device.IsLoopback, device.Err, static_cast<int>(o_.captureBuflen),
          static_cast<int>(o_.captureSnaplen), static_cast<int>(o_.captureTimeout), supportIPv6_,
          static_cast<int>(o_.vlanLevel), static_cast<int>(o_.vlanId), SnifferFlags(), synResponses_, factory_);
      if (result.err) {
        if (result.ErrorIPv6issue && supportIPv6_ && k == 1) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: {}", result.err.text());
          supportIPv6_ = false;
          ipv6Error = result.err.text();
          restart = true;
          continue;
        }
        log::Fatalf("error creating sniffer: {}", result.err.text());
      }
      auto sniffer = result.sniffer;
      if (k == 1) {
        auto pcap = checkin::StartWithTimeout("Pcap", 0ns);
        queryMetricsFeature_->MirrorCheckin(*pcap);
        std::vector<std::string> watched;
        if (!o_.captureDevice.empty()) watched.push_back(o_.captureDevice);
        Go("Watchdog", [watched, binding = s_.configuredBinding, ipv6 = supportIPv6_, quit = watchdogQuit_, pcap,
                        action = tcp::NoTrafficAction(s_.client, q_.hostId, name_, q_.dryRun, pcap)] {
          tcp::Watchdog(watched, binding, ipv6, quit, pcap, action, [] { log::Exit(0); });
        });
        if (!ipv6Error.empty()) {
          Go("IPv6Event", [client = s_.client, host = q_.hostId, name = name_, err = ipv6Error] {
            api::Event event;
            event.Start = log::Now();
            event.UUID = log::Rand();
            event.Host = host;
            event.Type = "IPv6 capture failed";
            event.Level = "warn";
            event.Message = fmt::format("could not sniff IPv6 traffic on {}: {}", name, err);
            if (auto reply = client->Events.Create(event); reply.err)
              log::Warnf("could not send the IPv6 event: {}", reply.err.text());
          });
        }
      }
      Configure(*sniffer);
      StartPacketStats(device.Name, sniffer, k == 1);
      if (k == 1) checkin::Update("sniffer.Run", checkin::status::Started, "");
      auto dry = ticker_->DrySubscribe("sniffer.Run." + device.Name);
      if (k < n) {
        Go("sniffer.Run." + device.Name, [sniffer, dry, maxConn = o_.maxConn, device = device.Name] {
          sniffer->Run(static_cast<uint32_t>(maxConn));
          dry->Unsubscribe();
          std::this_thread::sleep_for(kEarlierSnifferExitDelay);
          log::Println("Forcing exit from", device, "sniffer");
          log::Exit(0);
        });
        continue;
      }
      sniffer->Run(static_cast<uint32_t>(o_.maxConn));
      checkin::Update("sniffer.Run", checkin::status::Exited, "");
      dry->Unsubscribe();
    }
    if (!restart) return;
  }
}

void Driver::Capture() {
  if (!o_.dumpFile.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", name_, o_.dumpFile);
    StartCaptureFileOrHelper(
        tcp::NewTcpDumpSniffer(o_.dumpFile, o_.binding, supportIPv6_, static_cast<int>(o_.vlanLevel),
                               static_cast<int>(o_.vlanId), true, static_cast<int>(o_.captureSubsampling),
                               synResponses_, factory_),
        "error creating sniffer");
  } else if (!o_.pcapHelper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", name_, o_.pcapHelper);
    StartCaptureFileOrHelper(
        tcp::NewTcpDumpHelper(o_.pcapHelper, o_.binding, static_cast<int>(o_.captureBuflen),
                              static_cast<int>(o_.captureSnaplen), supportIPv6_, static_cast<int>(o_.vlanLevel),
                              static_cast<int>(o_.vlanId), SnifferFlags(), synResponses_, factory_),
        "error running helper");
  } else {
    CaptureLiveDevices();
  }
}

void Driver::ShutDown() {
  QueryEvents()->close();
  watchdogQuit_->close();
  connectionEvents_->close();
  sampleStatsFinished_->recv();
  digestStates_->close();
  if (querySamples_) querySamples_->close();
  if (metricsExitRequest_) metricsExitRequest_->Close();
  if (quitSendSamples_) quitSendSamples_->recv();
  loginEvents_->close();
  loginEventsDone_->recv();
  ticker_->Stop();

  Go("ShutdownReport", [ticker = ticker_, name = name_, version = version_] {
    std::this_thread::sleep_for(kShutdownReportDelay);
    std::vector<std::string> left;
    for (const auto& [subscriber, dropped] : ticker->DroppedDetails())
      if (subscriber != "ticker") left.push_back(subscriber);
    if (!left.empty())
      log::Printf("{} version {} exiting main. Some tickers didn't exit: {}", name, version, runtime::FormatList(left));
    else
      log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", name, version);
    log::Exit(0);
  });

  ticker_->FinishCh().recv();
  samples_->close();
  if (!q_.dryRun && senderStarted_) senderFinished_->recv();
  log::Printf("{} version {} exiting main", name_, version_);
  if (synResponses_) synResponses_->close();
  if (queryLog_) {
    log::SetQueryLog(nullptr);
    (void)queryLog_->Flush();
  }
}

}  // namespace

void RunSnifferAgent(bool synResponseSampling, tcp::TcpConnectionHandlerFactory handlerFactory, config::Config& cfg,
                     const Options& options, const Settings& settings) {
  Driver(synResponseSampling, std::move(handlerFactory), cfg, options, settings).Run();
}

}  // namespace qz::agent
