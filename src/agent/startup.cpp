#include "agent/startup.h"

#include "agent/pipeline_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <string_view>

#include "agent/api_options.h"
#include "agent/config_init.h"
#include "agent/fatal.h"
#include "agent/identity.h"
#include "api/client.h"
#include "capture/network_devices.h"
#include "log/log.h"
#include "log/own_files.h"
#include "net/net_setup.h"
#include "runtime/procs.h"
#include "runtime/robust_runner.h"
#include "runtime/signals.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "sys/bindings.h"
#include "sys/net_namespace.h"
#include "sys/privileges.h"
#include "sys/process_lock.h"
#include "tcp/capture_helper.h"
#include "tcp/tcp_connection.h"
#include "telemetry/aggregator_senders.h"

namespace qz::agent {

namespace {

// Live capture needs the raw-socket capability (or root).
constexpr int kCapturePrivilegeLevel = 2;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

void CheckCapturePrivileges(SnifferOptions& o) {
  if (!o.dumpFile.empty() || sys::CurrentProcessHasPrivileges(kCapturePrivilegeLevel)) {
    o.pcapHelper.clear();
    return;
  }
  if (o.pcapHelper.empty()) Fatalln(kExitNoCapture, "need to run as root / elevated admin");
  if (auto err = tcp::CheckExePermissions(o.pcapHelper, false))
    Fatalf(kExitNoCapture, "pcap-helper {} invalid: {}", runtime::Quote(o.pcapHelper), err.text());
}

// The single-instance lock, taken before the agent writes anything or calls out: a second
// instance must not fetch the configuration or open the first one's log. A supervisor's child
// runs under its parent's lock.
void TakeLock(const SnifferOptions& o, uint64_t hostId) {
  if (runtime::IsSupervisorChild()) return;
  if (auto err = sys::MakeLockDirectory(o.lockDir)) log::Fatalln(err.text());
  auto lock = sys::LockProcess(o.lockDir, fmt::format("{}_{}", kAgentName, hostId));
  if (!lock) log::Fatalf("cannot take the lock in {}: {}", o.lockDir, lock.error().text());
  if (*lock == sys::Lock::HeldElsewhere) {
    std::fputs("another instance appears to be running\n", stderr);
    log::Exit(kExitLocked);
  }
}

// The API's options for this agent fill what no other source set; dyn-sample-text and the
// host-only options (api_options.h) are decided on this host only. Returns the host-only options
// the API named, for the log once it is set up.
std::vector<std::string> ApplyApiConfiguration(config::Config& cfg, api::Client& client, uint64_t hostId) {
  api::ConfigReply reply = client.Agents.GetConfig(hostId, kAgentName);
  if (reply.err) Fatalln(kExitConfigFetch, "failed to get config from the API:", reply.err.text());
  reply.config.erase("dyn-sample-text");
  auto ignored = DropHostOnlyOptions(reply.config);
  cfg.SetMultipleWithSource(config::kSourceApi, reply.config);
  return ignored;
}

void SetUpLog(const SnifferOptions& o, uint64_t hostId, int64_t logLevel, api::Client& client) {
  if (o.logType == "file") {
    log::Options fileOptions;
    fileOptions.MaxSize = o.logMaxSize * 1000000;
    fileOptions.MaxBackups = static_cast<int>(o.logMaxBackups);
    fileOptions.CaptureStderr = true;
    fileOptions.CaptureStdout = true;
    // Made like the lock directory, so that a first start on a fresh host finds its place; a
    // directory that another user can change is refused, as the lock's is.
    const std::string path = log::LogFilePath(o.logDir, kAgentName, hostId);
    if (auto err = log::MakeOwnDirectory(o.logDir.empty() ? "." : o.logDir))
      log::Fatalf("cannot keep the log {}: {}", path, err.text());
    if (auto err = log::UseLogfile(path, fileOptions)) log::Fatalln(err.text());
  } else if (o.logType == "syslog") {
    if (auto err = log::UseSyslog(log::SyslogTag(kAgentName, hostId))) log::Fatalln(err.text());
  } else if (o.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", o.logType);
  }
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<int64_t>(logLevel, -1, 8)));
  client.Log = api::ProcessLog();
}

// Parses the binding, enters the namespace it names and leaves the resolved endpoints in
// o.binding; returns whether any endpoint is an IPv6 literal.
bool ResolveBindings(SnifferOptions& o, Settings& s) {
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  if (!o.bindingAddInterfaces.empty()) {
    auto extra = capture::parseIfaceBinding(o.bindingAddInterfaces, o.supportIpv6.String() != "false");
    if (!extra.empty()) o.binding += "," + Join(extra, ",");
  }
  auto bindings = sys::ParseBindings(o.binding, true);
  if (!bindings) log::Fatalln("invalid binding", o.binding);
  // Once the process whose namespace the agent joins is gone, the agent ends and starts afresh.
  static sys::NetNamespaces namespaces(sys::EnableNamespaces(), {.exit = [] { log::Exit(0); }});
  sys::SetProcessNetNamespaces(&namespaces);
  if (!sys::SetupNetNamespace(*bindings)) log::Fatalln("invalid binding namespace", o.binding);
  s.configuredBinding = o.binding;
  o.binding = Join(bindings->bind, ",");
  for (const auto& b : bindings->bind)
    if (b.starts_with("[")) return true;
  return false;
}

// A positive whole number of seconds from the environment variable `name`, or nothing.
std::optional<uint32_t> testSeconds(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n == 0 || n > 3600) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace

TestTimings TestTimings::FromEnvironment() {
  TestTimings t;
  if (auto n = testSeconds("__QZ_TEST_CHECKIN_PERIOD")) t.checkinPeriod = *n;
  if (auto n = testSeconds("__QZ_TEST_API_TIMEOUT")) t.apiTimeout = std::chrono::seconds(*n);
  return t;
}

uint64_t ScalingFactor(bool subsampleScaling, uint64_t exponent) {
  if (!subsampleScaling) return 1;
  return exponent >= 64 ? 0 : uint64_t{1} << exponent;
}

void LimitProcessors(int64_t n) {
  if (n < 1) return;
  // Bounds how many threads work at once; the affinity mask stays as the agent was started with.
  runtime::SetMaxProcs(static_cast<unsigned>(std::min<int64_t>(n, UINT32_MAX)));
}

Settings StartupChecks(config::Config& cfg, Options& options) {
  SnifferOptions& o = options.sniffer;
  const QueryOptions& q = options.query;
  Settings s;

  CheckCapturePrivileges(o);
  if (o.apiToken.empty()) Fatalln(kExitNoToken, "api-token flag required.");

  const TestTimings timings = TestTimings::FromEnvironment();
  s.checkinPeriod = timings.checkinPeriod;
  api::SetBaseURL(o.apiUri);
  s.client = api::NewClient(o.apiToken, timings.apiTimeout);
  if (auto err = net::NetSetup(o.proxyUri, o.overrideOsCerts, o.skipCerts))
    Fatalln(kExitBadProxy, "bad proxy:", err.text());
  TakeLock(o, q.hostId);
  std::vector<std::string> hostOnlyFromApi;
  if (o.fetchConfig) {
    hostOnlyFromApi = ApplyApiConfiguration(cfg, *s.client, q.hostId);
    // What the API set is checked as strictly as what the host set.
    if (auto err = CheckOptionRanges(cfg, options)) log::Fatalln(err.text());
  }

  s.aggrUris = telemetry::ReplaceRunDir(o.aggrUri.items(), o.runDir);
  ApplySampleOptions(options);
  s.client->SetReadOnly(q.dryRun);
  runtime::SetRobustOptions(runtime::AgentRunOptions(o.robustRate, o.robustTimeout));

  SetUpLog(o, q.hostId, q.logLevel, *s.client);
  for (const auto& option : hostOnlyFromApi)
    log::Warnf("option {} from the API ignored: it is set on this host only", option);
  LogConfiguration(cfg);

  bool anyIPv6 = ResolveBindings(o, s);
  std::string ipv6 = o.supportIpv6.String();
  s.supportIPv6 = ipv6 == "true" || (ipv6 == "auto" && anyIPv6);

  std::string mode = runtime::ToLower(o.captureMode);
  if (mode == "sync") s.captureMode = tcp::CapSync;
  else if (mode == "async") s.captureMode = tcp::CapAsync;
  else if (mode == "auto") s.captureMode = tcp::CapAuto;
  else log::Fatalln("Unknown capture mode");

  s.scalingFactor = ScalingFactor(o.subsampleScaling, o.captureSubsampling);
  s.pipeline = MakePipelineSettings(options, cfg.Name, s.scalingFactor);
  LimitProcessors(o.numProcs);
  return s;
}

}  // namespace qz::agent
