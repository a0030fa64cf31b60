#pragma once
// The senders that drain the sample queue towards the aggregator: binary frames over a stream
// (Unix socket) or as paced datagrams (UDP), or plain text lines in datagrams. Each keeps four
// counters and the last error, logs them every statistics period and once more when the queue
// closes, and never retries or buffers a failed write. No write waits long (see the clients), so
// a sender keeps taking samples whatever the aggregator does: what cannot be written is dropped,
// counted and warned about (at the first failure, then once a warning period), and the samplers
// never wait on it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "health/checkin.h"
#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/result.h"
#include "telemetry/aggregator_client.h"
#include "telemetry/sample.h"

namespace qz::telemetry::aggregator {

// The sender-finished queue: the sender puts 1 into it as its last act.
using FinishedChan = runtime::Chan<int>;

// Timings of a sender; the defaults are the agent's.
struct SenderOptions {
  std::chrono::nanoseconds statsPeriod = std::chrono::seconds(600);
  // While writes fail: one warning at the first, then one per period with what was lost.
  std::chrono::nanoseconds warnPeriod = std::chrono::seconds(60);
  // Writes that went through this long after the last failure mean the aggregator is back.
  std::chrono::nanoseconds recoverAfter = std::chrono::seconds(10);
  // The check-in task of the sender, if any: "OK" while it sends, "Error" while it cannot.
  std::shared_ptr<health::checkin::State> state;
};

// The counters of one sender between two statistics lines.
struct SenderStats {
  uint64_t cntMetrics = 0, cntBytes = 0, cntWrites = 0, cntWriteErrors = 0;
  runtime::Error lastError;

  // "<sender>(<addr>)[ (exiting)]: cntMetrics=..  cntBytes=..  cntWrites=..  cntWriteErrors=..
  // (last error: ..)"
  std::string Line(std::string_view sender, std::string_view addr, bool exiting) const;
  // Counts one failed write (or dropped observation) and keeps its error.
  void Fail(runtime::Error err) {
    ++cntWriteErrors;
    lastError = std::move(err);
  }
};

// Binary protocol: makes the client of `uri` and runs the stream sender (Unix socket) or the
// packet sender (UDP) until the sample queue is closed, then closes the client and puts 1 into
// `finished` (when given). A client that cannot be made is the error "unable to create client for
// <uri> : <error>" with a logger, a Panic ("unable to create client") without.
runtime::Error SendGobsToAggregator(SampleChan& samples, FinishedChan* finished, std::string_view uri,
                                    std::string_view agentName, const log::Logger* logger,
                                    const SenderOptions& opts = {});

// Plain protocol, the same way; it needs a packet-oriented client (a Panic "plain over unix socket
// not yet supported" otherwise), and a type code other than c, d, g, t is a Panic.
runtime::Error SendToAggregator(SampleChan& samples, FinishedChan* finished, std::string_view uri,
                                std::string_view agentName, const log::Logger* logger, const SenderOptions& opts = {});

// The senders themselves, on a client already made. They return when the queue is closed and
// drained, after logging the exiting statistics line. The stream sender writes the frames of the
// samples waiting together in one write; its cntWrites still counts frames.
void sendGobsToAggregatorStream(Client& client, SampleChan& samples, std::string_view agentName,
                                const log::Logger* logger, const SenderOptions& opts = {});
void sendGobsToAggregatorPacket(Client& client, SampleChan& samples, std::string_view agentName,
                                const log::Logger* logger, const SenderOptions& opts = {});
void sendPlainToAggregator(Client& client, SampleChan& samples, std::string_view agentName, const log::Logger* logger,
                           const SenderOptions& opts = {});

// The packet sender's schedule: samples of past seconds go at once; those of the current second
// wait and leave one per 29-millisecond tick between 29 and 725 milliseconds into the second, and
// all together from 725 milliseconds on. Each call appends what is to be sent now, oldest first,
// to `out`.
class PacketPacer {
 public:
  static constexpr std::chrono::milliseconds kTick{29};
  static constexpr std::chrono::milliseconds kFlushAfter{725};

  void OnSample(Sample sample, std::chrono::system_clock::time_point now, std::vector<Sample>& out);
  void OnTick(std::chrono::system_clock::time_point now, std::vector<Sample>& out);
  void Drain(std::vector<Sample>& out);
  size_t Pending() const { return pending_.size(); }

 private:
  std::deque<Sample> pending_;
};

}  // namespace qz::telemetry::aggregator

namespace qz::telemetry {

// The agent's aggregator task: probes the URIs in order (a shared budget of 4 seconds, retrying a
// URI every 300 milliseconds while the budget lasts, one attempt per URI after it), logs "Using
// aggregator URI <uri>" and runs the binary or plain sender on the first that works, until the
// sample queue is closed. Reports as the check-in task "aggregator.SendToAggregator" in
// `checkins`. When no URI works: the error "No valid aggregator URIs" (the agent's fatal line).
runtime::Error SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                                SampleChan& samples, aggregator::FinishedChan* finished,
                                health::checkin::Table& checkins);

// The `aggr-uri` entries with "{RUNDIR}" replaced by `runDir` (see ReplacePathPart).
std::vector<std::string> ReplaceRunDir(const std::vector<std::string>& uris, std::string_view runDir);

}  // namespace qz::telemetry
