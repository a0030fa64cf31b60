#pragma once
// The capture group: the connection sniffers of the run's capture source (a capture file, the
// capture helper, or one sniffer per live device that matches the binding), the watchdog of the
// first device, the per-device packet statistics, and the connection event queue (capacity 64)
// that every sniffer sends on, with its sampler.
//
// Run captures on the calling task until the last (or only) sniffer returns. Stop then ends the
// watchdog and the connection event sampler; the SYN response queue the sniffers also send on
// belongs to the reporting group, which closes it last.
#include <memory>

#include "agent/health_group.h"
#include "agent/task_group.h"
#include "capture/capture_settings.h"
#include "runtime/result.h"
#include "tcp/connection_handler.h"
#include "tcp/connection_sniffer.h"
#include "tcp/watchdog.h"
#include "telemetry/sample.h"

namespace qz::agent {

class CaptureGroup : public TaskGroup {
 public:
  CaptureGroup(const RunContext& run, tcp::TcpConnectionHandlerFactory factory,
               std::shared_ptr<telemetry::SampleChan> samples, std::shared_ptr<tcp::SynResponseChan> synResponses,
               const HealthGroup& health);

  void Start() override;
  // Creates the sniffers and runs them until the capture ends.
  void Run();
  void Stop() override;

  // Why the capture file could not be read whole (no error when it was, or for other sources).
  const runtime::Error& ReadError() const { return readError_; }

 private:
  void RunFileOrHelper(tcp::SnifferResult result, const std::string& what);
  void RunLiveDevices();
  void StartWatchdog(const std::string& ipv6Error);
  void Configure(tcp::TcpConnectionSniffer& sniffer);
  void StartPacketStats(const std::string& device, const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer,
                        bool first);
  // The capture settings of the options, for any device.
  capture::CaptureSettings SnifferSettings() const;

  const RunContext& run_;
  const tcp::TcpConnectionHandlerFactory factory_;
  const std::shared_ptr<telemetry::SampleChan> samples_;
  const std::shared_ptr<tcp::SynResponseChan> synResponses_;
  const HealthGroup& health_;
  const std::shared_ptr<tcp::ConnectionEventChan> connectionEvents_;
  const std::shared_ptr<tcp::WatchdogQuitChan> watchdogQuit_;
  bool supportIPv6_;
  runtime::Error readError_;
  // The sniffers of this run: the end of one stops the others.
  const std::shared_ptr<tcp::SnifferSet> sniffers_ = std::make_shared<tcp::SnifferSet>();
};

}  // namespace qz::agent
