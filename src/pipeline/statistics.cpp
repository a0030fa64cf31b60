#include "pipeline/statistics.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "capture/stat.h"
#include "log/log.h"
#include "pipeline/tick_sample.h"
#include "runtime/select.h"
#include "telemetry/names.h"

namespace qz::pipeline {

using telemetry::kTypeGauge;
using telemetry::kTypeTotal;
using telemetry::Sample;

namespace {

// How long connection events gather after the one that woke the counting task. Their counters
// are totals, so a tick that waits behind the gathering loses nothing; each wake-up costs this
// task two sleeps and the capture task a system call, which at a few hundred connections a second
// was a sixth of the agent's CPU with a 10 ms gathering.
constexpr auto kGatherEvents = std::chrono::milliseconds(100);
// SYN responses feed a per-second gauge: a short gathering keeps those that arrive after a tick
// out of the second it ends.
constexpr auto kGatherSynResponses = std::chrono::milliseconds(10);

// Counters become metric values as doubles: exact up to 2^53.
double value(uint64_t v) { return static_cast<double>(v); }

void deliver(telemetry::SampleChan& samples, Sample&& s, bool dryRun) {
  if (!dryRun) samples.send(std::move(s));
}

// Metric suffixes of the connection event codes 1 to 9, after the connection prefix.
constexpr std::array<std::string_view, 9> kConnectionSuffixes = {
    ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput", ".close.rst.tput",
    ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
};

}  // namespace

void SampleSnifferEvents(tcp::ConnectionEventChan& connectionEvents, TickChan& ticks, telemetry::SampleChan& samples,
                         uint64_t hostId, bool dryRun) {
  const std::string prefix = fmt::format("agents.{}.connections", kAgentMetricName);
  std::array<uint64_t, 9> counts{};  // by code - 1; totals since the task started
  bool done = false;
  auto count = [&](tcp::ConnectionState code) {
    if (code >= 1 && code <= 9) ++counts[code - 1];
  };
  std::vector<tcp::ConnectionState> gathered;

  runtime::Select select;
  select.recv(connectionEvents, [&](std::optional<tcp::ConnectionState> code) {
    if (!code) {
      done = true;
      return;
    }
    count(*code);
    // A busy server opens and closes connections in streams: the next events gather for a moment
    // before they are counted, so that the sniffers do not wake this task for each one (a wake-up
    // costs both sides far more than the count). A tick meanwhile waits at most that moment.
    gathered.clear();
    connectionEvents.gatherBatch(gathered, kGatherEvents);
    for (tcp::ConnectionState c : gathered) count(c);
  });
  select.recv(ticks, [&](std::optional<runtime::Tick> tick) {
    if (!tick) {
      done = true;
      return;
    }
    Sample s = TickSample(hostId, *tick);
    for (size_t i = 0; i < counts.size(); ++i)
      s.Add(prefix + std::string(kConnectionSuffixes[i]), value(counts[i]), kTypeTotal);
    // Opens minus closes; encrypted connections are neither. Connections opened before this
    // task (re)started may close later, so closes can outnumber opens: then none is tracked,
    // rather than a wrapped-around count near 2^64.
    uint64_t opens = counts[0] + counts[1] + counts[2];
    uint64_t closes = counts[3] + counts[4] + counts[5] + counts[6] + counts[7];
    uint64_t tracked = opens > closes ? opens - closes : 0;
    s.Add(prefix + ".tracked.count", value(tracked), kTypeGauge);
    // Never waits on the sample queue: the sniffers wait on this task's event queue, and the
    // capture must not stall behind the telemetry. A sample that finds the queue full is left
    // out; its values are totals and a present count, which the next second's sample carries.
    if (!dryRun) (void)samples.trySend(std::move(s));
  });
  while (!done) select.wait();
}

void SamplePacketStats(const std::string& deviceName, tcp::TcpConnectionSniffer& sniffer, TickChan& ticks,
                       telemetry::SampleChan& samples, uint64_t hostId, bool sendGlobalStats, bool dryRun,
                       uint64_t scalingFactor, const metrics::LivenessClock& liveness) {
  const std::string prefix = "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(deviceName);
  // The driver starts this task just before the sniffer's loop, and a sniffer that does not run
  // yet answers "EOF" too: only a sniffer that has run can have reached the end of its input.
  bool sawRunning = false;
  while (auto tick = ticks.recv()) {
    Sample s = TickSample(hostId, *tick);
    auto stats = sniffer.GetPacketStats();
    if (!stats) {
      if (stats.error().text() != "EOF") log::Warn("PacketStats: ", stats.error().text());
      else if (sawRunning) return;
      continue;
    }
    sawRunning = true;
    const capture::Stat& st = *stats;
    s.Add(prefix + ".packets_received.tput", st.Received, kTypeTotal);
    s.Add(prefix + ".packets_captured.tput", st.Captured, kTypeTotal);
    s.Add(prefix + ".packets_dropped.tput", st.Dropped, kTypeTotal);
    s.Add(prefix + ".packets_ifdropped.tput", st.IfDropped, kTypeTotal);
    for (const auto& [kind, count] : st.DecodeErr) {
      s.Add(prefix + ".packets_decerr_" + kind + ".tput", count, kTypeTotal);
    }
    s.Add(prefix + ".connections_tracked.count", st.ConnTracked, kTypeGauge);
    if (sendGlobalStats && liveness.IsAlive()) {
      auto [requestBytes, responseBytes] = sniffer.GetGlobalStats();
      s.Add("host.status.bytes_received", value(requestBytes * scalingFactor), kTypeTotal);
      s.Add("host.status.bytes_sent", value(responseBytes * scalingFactor), kTypeTotal);
    }
    deliver(samples, std::move(s), dryRun);
  }
}

std::shared_ptr<LoginEventChan> LoginEventPlace::Get() const {
  base::MutexLock lock(mu_);
  return events_;
}

void LoginEventPlace::Set(std::shared_ptr<LoginEventChan> events) {
  base::MutexLock lock(mu_);
  events_ = std::move(events);
}

void LoginEventPlace::ClearIf(const std::shared_ptr<LoginEventChan>& events) {
  base::MutexLock lock(mu_);
  if (events_ == events) events_.reset();
}

void SampleLoginFailureEvents(LoginEventPlace& place, TickChan& ticks, telemetry::SampleChan& samples, uint64_t hostId,
                              bool dryRun, runtime::Chan<bool>* loginEventsDone) {
  uint64_t blocked = 0, failure = 0, other = 0;
  for (;;) {
    enum { kGoOn, kTicksClosed, kEventsClosed } outcome = kGoOn;
    auto onTick = [&](std::optional<runtime::Tick> tick) {
      if (!tick) {
        outcome = kTicksClosed;
        return;
      }
      Sample s = TickSample(hostId, *tick);
      s.Add("host.auth.blocked.tput", value(blocked), kTypeGauge);
      s.Add("host.auth.failure.tput", value(failure), kTypeGauge);
      s.Add("host.auth.other.tput", value(other), kTypeGauge);
      deliver(samples, std::move(s), dryRun);
      blocked = failure = other = 0;
    };
    // Looked up before every wait: the queue may be set, replaced or cleared meanwhile. While
    // there is none, only ticks are awaited.
    std::shared_ptr<LoginEventChan> events = place.Get();
    runtime::Select select;
    select.recv(ticks, onTick);
    if (events) {
      select.recv(*events, [&](std::optional<LoginEvent> e) {
        if (!e) outcome = kEventsClosed;
        else if (*e == 0) ++blocked;
        else if (*e == 1) ++failure;
        else ++other;
      });
    }
    select.wait();
    if (outcome == kTicksClosed) return;
    if (outcome == kEventsClosed) {
      place.ClearIf(events);
      if (loginEventsDone) loginEventsDone->close();
      return;
    }
  }
}

void SampleSynResponseEvents(tcp::SynResponseChan& synResponses, TickChan& ticks, telemetry::SampleChan& samples,
                             uint64_t hostId, bool dryRun) {
  uint64_t count = 0;
  int64_t totalNs = 0;
  bool done = false;
  auto add = [&](std::chrono::nanoseconds d) {
    ++count;
    // A response that seems to come before its SYN still counts as one microsecond.
    totalNs += d.count() > 0 ? d.count() : 1000;
  };
  std::vector<std::chrono::nanoseconds> gathered;
  runtime::Select select;
  select.recv(synResponses, [&](std::optional<std::chrono::nanoseconds> d) {
    if (!d) {
      done = true;
      return;
    }
    add(*d);
    // As the connection events: one wake-up per stream of responses.
    gathered.clear();
    synResponses.gatherBatch(gathered, kGatherSynResponses);
    for (auto g : gathered) add(g);
  });
  select.recv(ticks, [&](std::optional<runtime::Tick> tick) {
    if (!tick) {
      done = true;
      return;
    }
    Sample s = TickSample(hostId, *tick);
    s.Add("host.connections.tput", value(count), kTypeGauge);
    s.Add("host.connections.time_us", static_cast<double>(totalNs) / 1000.0, kTypeGauge);
    deliver(samples, std::move(s), dryRun);
    count = 0;
    totalNs = 0;
  });
  while (!done) select.wait();
}

}  // namespace qz::pipeline
