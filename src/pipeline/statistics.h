#pragma once
// The statistics tasks beside the query pipeline. Each turns counters into one telemetry sample
// per tick of its ticker subscription and sends it to the sample queue (blocking: a full queue
// makes the sampler wait), except in dry-run, where it counts as usual and sends nothing.
//
//   SampleSnifferEvents      connection opens and closes of all sniffers, as totals
//   SamplePacketStats        one device's capture statistics and, for the first device, the
//                            host-wide byte totals while the database is alive
//   SampleLoginFailureEvents login events by kind, per second
//   SampleSynResponseEvents  new connections and their SYN-to-response times, per second
//
// The driver runs each under the robust runner with its own ticker subscription and a check-in
// named after the task ("SamplePacketStats-" + the scrubbed device name for the packet task).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_safety.h"
#include "metrics/liveness.h"
#include "runtime/chan.h"
#include "runtime/ticker.h"
#include "tcp/connection_sniffer.h"
#include "telemetry/sample.h"

namespace qz::pipeline {

// The agent's own metric names start with "agents." and this word.
inline constexpr std::string_view kAgentMetricName = "qz_es_query";

using TickChan = runtime::Chan<runtime::Tick>;

// Counts the connection events (codes 1 to 9; others are ignored) into totals that are never
// reset, and sends at every tick "agents.qz_es_query.connections" + ".open.syn.tput" ... (type d)
// and ".tracked.count" (type g: opens minus closes, at least 0; encrypted ones not counted). Returns
// when either queue is closed.
void SampleSnifferEvents(tcp::ConnectionEventChan& connectionEvents, TickChan& ticks, telemetry::SampleChan& samples,
                         uint64_t hostId, bool dryRun);

// At every tick, sends the capture statistics of `sniffer` under "agents.all.libpcap." + the
// scrubbed device name (totals as type d, tracked connections as type g). With
// `sendGlobalStats` (the first device only) and while `liveness` says the database is alive,
// adds "host.status.bytes_received" and "host.status.bytes_sent": the bytes every sniffer of
// `sniffer`'s set saw in each direction times `scalingFactor` (2^subsampling when subsampled
// captures are scaled up, else 1). Returns when the tick queue is closed or the statistics
// report the end of input ("EOF" from a sniffer that has been running: its loop has ended); a
// sniffer that has not started yet, and any other statistics error (logged), only skip the tick.
void SamplePacketStats(const std::string& deviceName, tcp::TcpConnectionSniffer& sniffer, TickChan& ticks,
                       telemetry::SampleChan& samples, uint64_t hostId, bool sendGlobalStats, bool dryRun,
                       uint64_t scalingFactor, const metrics::LivenessClock& liveness = metrics::DatabaseLiveness());

// Login events: 0 login blocked, 1 login failed, anything else another login event.
using LoginEvent = uint8_t;
using LoginEventChan = runtime::Chan<LoginEvent>;
inline constexpr size_t kLoginEventsCapacity = 64;

// Where the handlers of a run that detect logins find its login event queue. The run sets it
// before the login sampler starts and closes the queue at shutdown; the sampler clears the place
// when it sees the queue closed, so that nobody sends on it any more. Empty until set.
class LoginEventPlace {
 public:
  std::shared_ptr<LoginEventChan> Get() const;
  void Set(std::shared_ptr<LoginEventChan> events);
  // Empties the place if it still holds `events`.
  void ClearIf(const std::shared_ptr<LoginEventChan>& events);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<LoginEventChan> events_ GUARDED_BY(mu_);
};

// Counts the events of the queue in `place` (looked up afresh before every wait; while there is
// none only ticks are awaited) and sends at every tick "host.auth.blocked.tput",
// "host.auth.failure.tput" and "host.auth.other.tput" (type g), then starts the counts again. When
// that queue is closed: clears the place, closes `loginEventsDone` (if given) and returns; when the
// tick queue is closed it returns without closing `loginEventsDone`.
void SampleLoginFailureEvents(LoginEventPlace& place, TickChan& ticks, telemetry::SampleChan& samples, uint64_t hostId,
                              bool dryRun, runtime::Chan<bool>* loginEventsDone);

// Counts SYN-to-response durations and sends at every tick "host.connections.tput" (the count)
// and "host.connections.time_us" (their sum in microseconds; a duration of 0 or less counts as
// one microsecond), both type g, then starts again. Returns when either queue is closed.
void SampleSynResponseEvents(tcp::SynResponseChan& synResponses, TickChan& ticks, telemetry::SampleChan& samples,
                             uint64_t hostId, bool dryRun);

}  // namespace qz::pipeline
