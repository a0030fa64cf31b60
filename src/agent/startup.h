#pragma once
// The start-up checks that follow the parse of the options: how the agent captures (itself, through
// the capture helper, or from a file), the API client and the network set-up, the configuration
// kept at the API, the log, the bindings and the server's network namespace, and the settings the
// driver and the capture read. Every problem ends the process with its message and exit status;
// there is no partial start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/pipeline_settings.h"
#include "api/client.h"
#include "config/config.h"
#include "tcp/connection_sniffer.h"

namespace qz::agent {

// Exit statuses of the start-up checks and the driver.
inline constexpr int kExitNoToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitNoCapture = 9;

// What the checks derive from the options, for the driver.
struct Settings {
  std::shared_ptr<api::Client> client;
  std::vector<std::string> aggrUris;  // aggr-uri with "{RUNDIR}" replaced by run-dir
  std::string configuredBinding;      // binding as configured, before namespace resolution
  bool supportIPv6 = false;
  tcp::CapSyncMode captureMode = tcp::CapSync;
  uint64_t scalingFactor = 1;
  PipelineSettings pipeline;    // what the query pipeline's tasks read
  uint32_t checkinPeriod = 60;  // seconds of the check-in cycle (see TestTimings)
};

// Shortened timings for the integration tests of faults met while the agent runs, which cannot
// wait through a minute-long check-in cycle or a 60-second request time-out. Test-only: the tests
// set them through the environment; a production agent never does, and nothing else reads them.
//   __QZ_TEST_CHECKIN_PERIOD=N   check in every N seconds instead of once a minute
//   __QZ_TEST_API_TIMEOUT=N      whole-request time-out of the API client, in seconds
struct TestTimings {
  uint32_t checkinPeriod = 60;
  std::chrono::milliseconds apiTimeout = api::kRequestTimeout;
  static TestTimings FromEnvironment();
};

// Runs the checks in order on the options that ConfigInit filled. Rewrites options in place:
// pcap-helper is cleared when not needed, the API's configuration is applied, binding becomes the
// resolved bind strings.
Settings StartupChecks(config::Config& cfg, Options& options);

// 2^exponent when scaling is on (0 from exponent 64 on), else 1.
uint64_t ScalingFactor(bool subsampleScaling, uint64_t exponent);

// Lets at most `n` of the agent's threads work at once (n < 1 leaves the limit at the processors
// the agent may run on), without pinning any of them (runtime::SetMaxProcs).
void LimitProcessors(int64_t n);

}  // namespace qz::agent
