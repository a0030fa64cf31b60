#include "agent/capture_group.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/identity.h"
#include "api/client.h"
#include "capture/network_devices.h"
#include "health/checkin.h"
#include "log/log.h"
#include "pipeline/statistics.h"
#include "runtime/text.h"
#include "tcp/capture_file.h"
#include "tcp/capture_helper.h"
#include "telemetry/names.h"

namespace qz::agent {

using namespace std::chrono_literals;
namespace checkin = health::checkin;

namespace {
constexpr size_t kConnectionEventQueueCapacity = 64;
constexpr auto kNoDeviceMatchedPause = 60s;
constexpr auto kEarlierSnifferExitDelay = 10s;
}  // namespace

CaptureGroup::CaptureGroup(const RunContext& run, tcp::TcpConnectionHandlerFactory factory,
                           std::shared_ptr<telemetry::SampleChan> samples,
                           std::shared_ptr<tcp::SynResponseChan> synResponses, const HealthGroup& health)
    : run_(run),
      factory_(std::move(factory)),
      samples_(std::move(samples)),
      synResponses_(std::move(synResponses)),
      health_(health),
      connectionEvents_(std::make_shared<tcp::ConnectionEventChan>(kConnectionEventQueueCapacity)),
      watchdogQuit_(std::make_shared<tcp::WatchdogQuitChan>(0)),
      supportIPv6_(run.settings.supportIPv6) {}

void CaptureGroup::Start() {
  GoSampler(run_, "SampleSnifferEvents",
            [events = connectionEvents_, samples = samples_, host = run_.query.hostId,
             dryRun = run_.query.dryRun](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SampleSnifferEvents(*events, ticks, *samples, host, dryRun);
            });
}

void CaptureGroup::Stop() {
  watchdogQuit_->close();
  connectionEvents_->close();
}

capture::CaptureSettings CaptureGroup::SnifferSettings() const {
  const SnifferOptions& o = run_.sniffer;
  capture::CaptureSettings c;
  c.bufferLength = static_cast<int>(o.captureBuflen);
  c.snapLength = static_cast<int>(o.captureSnaplen);
  c.timeoutMs = static_cast<int>(o.captureTimeout);
  c.supportIPv6 = supportIPv6_;
  c.vlanLevel = static_cast<int>(o.vlanLevel);
  c.vlanId = static_cast<int>(o.vlanId);
  c.subsampling = static_cast<unsigned>(o.captureSubsampling);
  return c;
}

void CaptureGroup::Run() {
  const SnifferOptions& o = run_.sniffer;
  if (!o.dumpFile.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", run_.name, o.dumpFile);
    RunFileOrHelper(tcp::NewTcpDumpSniffer(o.dumpFile, o.binding, SnifferSettings(), factory_, sniffers_),
                    "error creating sniffer");
  } else if (!o.pcapHelper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", run_.name, o.pcapHelper);
    RunFileOrHelper(tcp::NewTcpDumpHelper(o.pcapHelper, o.binding, SnifferSettings(), factory_, sniffers_),
                    "error running helper");
  } else {
    RunLiveDevices();
  }
}

void CaptureGroup::Configure(tcp::TcpConnectionSniffer& sniffer) {
  sniffer.reportIncompletePayload = kReportIncompletePayload;
  sniffer.streamLengthLimit = static_cast<int>(run_.sniffer.streamLengthLimit);
  sniffer.syncMode = run_.settings.captureMode;
  sniffer.ConnectionEvent = connectionEvents_;
  sniffer.synResponseChan = synResponses_;
}

void CaptureGroup::StartPacketStats(const std::string& device,
                                    const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer, bool first) {
  GoSampler(run_, "SamplePacketStats-" + telemetry::ScrubMetricNameComponent(device),
            [device, sniffer, first, samples = samples_, host = run_.query.hostId, dryRun = run_.query.dryRun,
             scaling = run_.settings.scalingFactor](runtime::Chan<runtime::Tick>& ticks) {
              pipeline::SamplePacketStats(device, *sniffer, ticks, *samples, host, first, dryRun, scaling);
            });
}

void CaptureGroup::RunFileOrHelper(tcp::SnifferResult result, const std::string& what) {
  if (result.err) log::Fatalf("{}: {}", what, result.err.text());
  auto sniffer = result.sniffer;
  Configure(*sniffer);
  // No packet-statistics task: libpcap keeps no statistics for a file or a stream, so it could
  // only warn about that once a second.
  run_.checkins->Update("sniffer.Run", checkin::status::Started, "");
  sniffer->Run(static_cast<uint32_t>(run_.sniffer.maxConn));
  run_.checkins->Update("sniffer.Run", checkin::status::Exited, "");
  readError_ = sniffer->ReadError();
  std::this_thread::sleep_for(1s);
}

// The first device's watchdog, its "Pcap" check-in state mirrored by the "Query Metrics" feature,
// and the event that says IPv6 could not be captured, when that was found out.
void CaptureGroup::StartWatchdog(const std::string& ipv6Error) {
  const Settings& s = run_.settings;
  const uint64_t host = run_.query.hostId;
  auto pcap = run_.checkins->StartWithTimeout("Pcap", 0ns);
  health_.QueryMetrics()->MirrorCheckin(*pcap);
  std::vector<std::string> watched;
  if (!run_.sniffer.captureDevice.empty()) watched.push_back(run_.sniffer.captureDevice);
  Go("Watchdog", [watched, binding = s.configuredBinding, ipv6 = supportIPv6_, quit = watchdogQuit_, pcap,
                  action = tcp::NoTrafficAction(s.client, host, run_.name, run_.query.dryRun, pcap, run_.checkins),
                  sniffers = sniffers_] {
    tcp::Watchdog(watched, binding, ipv6, quit, pcap, action, sniffers, [] { log::Exit(0); });
  });
  if (ipv6Error.empty()) return;
  Go("IPv6Event", [client = s.client, host, name = run_.name, err = ipv6Error] {
    auto event = api::NewEvent(host, "IPv6 capture failed", "warn",
                               fmt::format("could not sniff IPv6 traffic on {}: {}", name, err));
    if (auto reply = client->Events.Create(event); reply.err)
      log::Warnf("could not send the IPv6 event: {}", reply.err.text());
  });
}

void CaptureGroup::RunLiveDevices() {
  const SnifferOptions& o = run_.sniffer;
  std::string ipv6Error;
  for (;;) {
    auto all = capture::GetCaptureDevices(o.captureDevice, o.binding, supportIPv6_, false);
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
      if (!devices.empty()) log::Printf("Capture devices ({}) will be: {}", devices.size(), runtime::FormatList(kept));
      else log::Warnf("No capture device matched binding={}", o.binding);
      if (!run_.query.dryRun) std::this_thread::sleep_for(kNoDeviceMatchedPause);
    }

    const size_t n = devices.size();
    bool restart = false;
    for (size_t k = 1; k <= n && !restart; ++k) {
      const auto& device = devices[k - 1];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", run_.name, k, n, device.String());
      capture::CaptureSettings settings = SnifferSettings();
      settings.device = device;
      auto result = tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(settings, factory_, sniffers_);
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
      if (k == 1) StartWatchdog(ipv6Error);
      Configure(*sniffer);
      StartPacketStats(device.Name, sniffer, k == 1);
      if (k == 1) run_.checkins->Update("sniffer.Run", checkin::status::Started, "");
      auto dry = run_.ticker->DrySubscribe("sniffer.Run." + device.Name);
      if (k < n) {
        Go("sniffer.Run." + device.Name, [sniffer, dry, maxConn = o.maxConn, device = device.Name] {
          sniffer->Run(static_cast<uint32_t>(maxConn));
          dry->Unsubscribe();
          std::this_thread::sleep_for(kEarlierSnifferExitDelay);
          log::Println("Forcing exit from", device, "sniffer");
          log::Exit(0);
        });
        continue;
      }
      sniffer->Run(static_cast<uint32_t>(o.maxConn));
      run_.checkins->Update("sniffer.Run", checkin::status::Exited, "");
      dry->Unsubscribe();
    }
    if (!restart) return;
  }
}

}  // namespace qz::agent
