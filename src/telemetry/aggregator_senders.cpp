#include "telemetry/aggregator_senders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "health/checkin.h"
#include "runtime/panic.h"
#include "runtime/text.h"
#include "telemetry/aggregator_encoding.h"
#include "telemetry/names.h"

namespace qz::telemetry::aggregator {

namespace {

using runtime::Error;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The statistics line of a sender every period, and once more at its end.
class statsLog {
 public:
  statsLog(std::string_view sender, const Client& client, const log::Logger* logger, std::chrono::nanoseconds period)
      : sender_(sender), client_(client), logger_(logger), period_(period), next_(steady_clock::now() + period) {}

  steady_clock::time_point next() const { return next_; }

  // Logs and resets the counters when the period is over.
  void Tick(SenderStats& stats) {
    auto now = steady_clock::now();
    if (now < next_) return;
    write(stats, false);
    stats = SenderStats{};
    while (next_ <= now) next_ += period_;
  }
  void Exiting(const SenderStats& stats) { write(stats, true); }

 private:
  void write(const SenderStats& stats, bool exiting) {
    if (logger_) logger_->Printf("{}", stats.Line(sender_, client_.Addr(), exiting));
  }

  std::string_view sender_;
  const Client& client_;
  const log::Logger* logger_;
  std::chrono::nanoseconds period_;
  steady_clock::time_point next_;
};

// Notices when the aggregator stops taking telemetry and when it takes it again. The first failed
// write is a warning at once, then one warning a period while writes keep failing, with what was
// lost meanwhile; the check-in task says "Error" from the first failure until writes have gone
// through for a while (a UDP destination where nothing listens fails every other datagram: the
// kernel reports the refusal of one on the next).
class deliveryWatch {
 public:
  deliveryWatch(const Client& client, const log::Logger* logger, const SenderOptions& opts)
      : client_(client), logger_(logger), opts_(opts) {}

  // A frame or datagram went out whole.
  void Sent() {
    if (!reported_) {
      report(false, {});
      return;
    }
    if (!failing_) return;
    auto now = steady_clock::now();
    if (now - lastLoss_ < opts_.recoverAfter) return;
    failing_ = false;
    if (logger_)
      logger_->Printf("the aggregator at {} takes telemetry again; {} frames ({} points) were dropped meanwhile",
                      client_.Addr(), lostFramesTotal_, lostPointsTotal_);
    report(false, {});
  }

  // A frame or datagram of `points` observations was lost with `err`.
  void Lost(size_t points, const Error& err) {
    auto now = steady_clock::now();
    lastLoss_ = now;
    if (!failing_) {
      failing_ = true;
      lastWarn_ = now;
      lostFrames_ = lostPoints_ = lostFramesTotal_ = lostPointsTotal_ = 0;
      if (logger_)
        logger_->Warnf("cannot send telemetry to the aggregator at {}: {}; dropping it until the aggregator takes it",
                       client_.Addr(), err.text());
      report(true, err);
    }
    ++lostFrames_;
    lostPoints_ += points;
    ++lostFramesTotal_;
    lostPointsTotal_ += points;
    if (now - lastWarn_ < opts_.warnPeriod) return;
    if (logger_)
      logger_->Warnf("cannot send telemetry to the aggregator at {}: {} frames ({} points) dropped in the last {}s: {}",
                     client_.Addr(), lostFrames_, lostPoints_,
                     std::chrono::duration_cast<std::chrono::seconds>(now - lastWarn_).count(), err.text());
    lastWarn_ = now;
    lostFrames_ = lostPoints_ = 0;
  }

 private:
  void report(bool failed, const Error& err) {
    reported_ = true;
    if (!opts_.state) return;
    if (failed) opts_.state->Error("cannot send to " + client_.Addr() + ": " + err.text());
    else opts_.state->Ok();
  }

  const Client& client_;
  const log::Logger* logger_;
  const SenderOptions& opts_;
  bool reported_ = false, failing_ = false;
  steady_clock::time_point lastLoss_{}, lastWarn_{};
  uint64_t lostFrames_ = 0, lostPoints_ = 0;            // since the last warning
  uint64_t lostFramesTotal_ = 0, lostPointsTotal_ = 0;  // since the failures began
};

// Receives the next sample, waiting at most until `until`. Nothing on a time-out or at the end
// (then `ended` is set).
std::optional<Sample> recvUntil(SampleChan& samples, steady_clock::time_point until, bool& ended) {
  auto wait = until - steady_clock::now();
  auto s = wait > steady_clock::duration::zero() ? samples.recvFor(wait) : samples.tryRecv();
  ended = !s && samples.drained();
  return s;
}

// Counts the points left out of a sample because the encoding cannot carry their names.
void countDropped(SenderStats& stats, size_t dropped, const char* why) {
  for (size_t i = 0; i < dropped; ++i) stats.Fail(Error(why));
}

constexpr const char* kLongName = "metric name longer than 255 bytes: point dropped";
constexpr const char* kBadPlainName = "metric name empty or with a blank or control byte: point dropped";

Error shortWrite(size_t records, size_t size, size_t sent) {
  return Error(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", records, size, sent));
}

// The next frame of `obs` in `buf`, the points left out on the way counted; no records (and the
// error noted) when not even the first fits.
Frame encodeNext(SampleObservations& obs, std::span<uint8_t> buf, SenderStats& stats) {
  Frame frame = encodeObservationsBinbuf(obs, buf);
  countDropped(stats, obs.TakeDropped(), kLongName);
  if (frame.records == 0) stats.lastError = Error("encodeObservationsBinbuf returned 0");
  return frame;
}

// Counts a failed write of a frame of `records` observations and keeps its error. The connection
// is dropped, so that the next write connects anew, unless the write only found no room in time:
// then the connection is still whole and stays.
void writeFailed(Client& client, const WriteResult& w, Error err, size_t records, SenderStats& stats,
                 deliveryWatch& watch) {
  if (!w.timedOut) client.Reset();
  watch.Lost(records, err);
  stats.Fail(std::move(err));
}

// The packet sender's way: every frame of at most `buf.size()` bytes is one datagram, counted
// before it is written.
void sendDatagrams(Client& client, SampleObservations& obs, std::span<uint8_t> buf, SenderStats& stats,
                   deliveryWatch& watch) {
  while (obs.Front()) {
    Frame frame = encodeNext(obs, buf, stats);
    if (frame.records == 0) return;
    stats.cntMetrics += frame.records;
    stats.cntBytes += frame.size;
    ++stats.cntWrites;
    WriteResult w = client.Write(buf.first(frame.size));
    if (w.err) writeFailed(client, w, w.err, frame.records, stats, watch);
    else if (w.n < frame.size)
      writeFailed(client, w, shortWrite(frame.records, frame.size, w.n), frame.records, stats, watch);
    else watch.Sent();
  }
}

// The stream sender's frames on their way out. The frames of the samples that are waiting
// together are gathered in one buffer, each frame still at most kStreamBufferSize bytes and
// complete, and go out in one write: a backlog of samples costs one system call and one wake-up
// of the aggregator per buffer rather than per frame. Each frame still succeeds, fails and counts
// on its own, as if written alone: a write that stops inside a frame loses that frame (the
// connection is dropped, so nothing of it stays on the stream) and the frames after it go in a
// new write, over a new connection.
class frameBatch {
 public:
  static constexpr size_t kLargestFrames = 8;  // room of the buffer
  static constexpr size_t kMaxFrames = 64;     // frames of one write at most

  frameBatch(Client& client, SenderStats& stats, deliveryWatch& watch)
      : client_(client), stats_(stats), watch_(watch), buf_(kLargestFrames * kStreamBufferSize) {
    frames_.reserve(kMaxFrames);
  }

  // Encodes the frames of one sample, writing the batch out whenever it has no room left for a
  // largest frame. Points left out are counted as they are met.
  void Add(SampleObservations& obs) {
    while (obs.Front()) {
      if (buf_.size() - used_ < kStreamBufferSize || frames_.size() == kMaxFrames) Flush();
      Frame frame = encodeNext(obs, std::span(buf_).subspan(used_, kStreamBufferSize), stats_);
      if (frame.records == 0) return;
      used_ += frame.size;
      frames_.push_back({used_, frame.records});
    }
  }

  // Writes what was gathered. Every frame counts its records, its bytes and one write, whatever
  // the outcome.
  void Flush() {
    size_t from = 0;
    for (const mark& m : frames_) {
      stats_.cntMetrics += m.records;
      stats_.cntBytes += m.end - from;
      ++stats_.cntWrites;
      from = m.end;
    }
    from = 0;
    for (size_t next = 0; next < frames_.size();) {
      WriteResult w = client_.Write(std::span(buf_).subspan(from, used_ - from));
      // The clients report an error having written nothing.
      const size_t reached = w.err ? from : from + w.n;
      const size_t before = next;
      for (; next < frames_.size() && frames_[next].end <= reached; ++next) from = frames_[next].end;
      if (next > before) watch_.Sent();
      if (next == frames_.size()) break;
      const mark& lost = frames_[next];
      writeFailed(client_, w, w.err ? w.err : shortWrite(lost.records, lost.end - from, reached - from), lost.records,
                  stats_, watch_);
      from = lost.end;
      ++next;
    }
    frames_.clear();
    used_ = 0;
  }

 private:
  struct mark {
    size_t end;  // where the frame ends in buf_
    size_t records;
  };

  Client& client_;
  SenderStats& stats_;
  deliveryWatch& watch_;
  std::vector<uint8_t> buf_;
  std::vector<mark> frames_;
  size_t used_ = 0;
};

}  // namespace

std::string SenderStats::Line(std::string_view sender, std::string_view addr, bool exiting) const {
  return fmt::format("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", sender,
                     addr, exiting ? " (exiting)" : "", cntMetrics, cntBytes, cntWrites, cntWriteErrors,
                     runtime::FormatError(lastError));
}

void sendGobsToAggregatorStream(Client& client, SampleChan& samples, std::string_view agentName,
                                const log::Logger* logger, const SenderOptions& opts) {
  // Samples taken from the queue before its frames are written, at most; it bounds the time
  // between two looks at the statistics clock.
  constexpr int kSamplesPerRound = 64;
  SenderStats stats;
  statsLog statsLine("sendGobsToAggregatorStream", client, logger, opts.statsPeriod);
  deliveryWatch watch(client, logger, opts);
  frameBatch batch(client, stats, watch);
  const std::string sentName = MetricsSentName(agentName);
  for (;;) {
    bool ended = false;
    std::optional<Sample> s = recvUntil(samples, statsLine.next(), ended);
    // The samples already waiting join the first in the batch; waiting for more would only
    // delay them.
    for (int taken = 1; s; s = taken++ < kSamplesPerRound ? samples.tryRecv() : std::nullopt) {
      SampleObservations obs(*s, BinaryNameOk, sentName);
      batch.Add(obs);
    }
    batch.Flush();
    if (ended) break;
    statsLine.Tick(stats);
  }
  statsLine.Exiting(stats);
}

void PacketPacer::OnSample(Sample sample, system_clock::time_point now, std::vector<Sample>& out) {
  auto sinceEpoch = now.time_since_epoch();
  auto second = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  if (sample.Timestamp < static_cast<uint32_t>(second.count())) {
    out.push_back(std::move(sample));
  } else if (sinceEpoch - second < kFlushAfter) {
    pending_.push_back(std::move(sample));
  } else {
    Drain(out);
    out.push_back(std::move(sample));
  }
}

void PacketPacer::OnTick(system_clock::time_point now, std::vector<Sample>& out) {
  auto sinceEpoch = now.time_since_epoch();
  auto f = sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  if (f <= kTick || pending_.empty()) return;
  if (f > kFlushAfter) {
    Drain(out);
    return;
  }
  out.push_back(std::move(pending_.front()));
  pending_.pop_front();
}

void PacketPacer::Drain(std::vector<Sample>& out) {
  for (auto& s : pending_) out.push_back(std::move(s));
  pending_.clear();
}

void sendGobsToAggregatorPacket(Client& client, SampleChan& samples, std::string_view agentName,
                                const log::Logger* logger, const SenderOptions& opts) {
  SenderStats stats;
  statsLog statsLine("sendGobsToAggregatorPacket", client, logger, opts.statsPeriod);
  deliveryWatch watch(client, logger, opts);
  std::array<uint8_t, kPacketBufferSize> buf;
  std::vector<Sample> due;
  PacketPacer pacer;
  const std::string sentName = MetricsSentName(agentName);
  auto sendDue = [&] {
    for (Sample& s : due) {
      SampleObservations obs(s, BinaryNameOk, sentName);
      sendDatagrams(client, obs, buf, stats, watch);
    }
    due.clear();
  };

  // A random phase, so that the agents of one host do not send at the same instant.
  std::mt19937_64 rng(static_cast<uint64_t>(system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> phase(0, std::chrono::nanoseconds(PacketPacer::kTick).count() - 1);
  std::this_thread::sleep_for(std::chrono::nanoseconds(phase(rng)));
  auto nextTick = steady_clock::now() + PacketPacer::kTick;

  for (;;) {
    bool ended = false;
    if (auto s = recvUntil(samples, std::min(nextTick, statsLine.next()), ended)) {
      pacer.OnSample(std::move(*s), system_clock::now(), due);
      sendDue();
    } else if (ended) {
      break;
    }
    auto now = steady_clock::now();
    if (now >= nextTick) {
      pacer.OnTick(system_clock::now(), due);
      sendDue();
      nextTick += PacketPacer::kTick;
      if (nextTick <= now) nextTick = now + PacketPacer::kTick;  // ticks missed while busy are lost
    }
    statsLine.Tick(stats);
  }
  pacer.Drain(due);
  sendDue();
  statsLine.Exiting(stats);
}

void sendPlainToAggregator(Client& client, SampleChan& samples, std::string_view agentName, const log::Logger* logger,
                           const SenderOptions& opts) {
  if (!client.IsPacketOriented()) throw runtime::Panic("plain over unix socket not yet supported");
  SenderStats stats;
  statsLog statsLine("SendToAggregator", client, logger, opts.statsPeriod);
  deliveryWatch watch(client, logger, opts);
  const std::string sentName = MetricsSentName(agentName);
  std::string buf;
  buf.reserve(kPlainBufferSize);
  std::vector<Observation> obs;
  size_t lines = 0;  // observations in buf
  auto write = [&] {
    WriteResult w = client.Write({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    stats.cntBytes += buf.size();
    ++stats.cntWrites;
    // The plain sender never resets its (datagram) client.
    if (w.err) {
      watch.Lost(lines, w.err);
      stats.Fail(w.err);
    } else if (w.n < buf.size()) {
      Error err(fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", buf.size(), w.n));
      watch.Lost(lines, err);
      stats.Fail(std::move(err));
    } else {
      watch.Sent();
    }
    buf.clear();
    lines = 0;
  };
  for (;;) {
    bool ended = false;
    if (auto s = recvUntil(samples, statsLine.next(), ended)) {
      if (!s->Points.empty()) {
        countDropped(stats, MakeObservations(*s, obs, PlainNameOk, sentName), kBadPlainName);
        buf.clear();
        for (const Observation& o : obs) {
          encodeObservation(o, buf);
          ++stats.cntMetrics;
          ++lines;
          if (buf.size() >= kPacketBufferSize) write();
          else buf.push_back('\n');
        }
        if (!buf.empty()) write();
      }
    } else if (ended) {
      break;
    }
    statsLine.Tick(stats);
  }
  statsLine.Exiting(stats);
}

namespace {

using senderFn = void (*)(Client&, SampleChan&, std::string_view, const log::Logger*, const SenderOptions&);

runtime::Error runSender(SampleChan& samples, FinishedChan* finished, std::string_view uri, std::string_view agentName,
                         const log::Logger* logger, const SenderOptions& opts, bool binary) {
  auto client = NewClient("auto", uri);
  if (!client) {
    if (logger) return runtime::Error(fmt::format("unable to create client for {} : {}", uri, client.error().text()));
    throw runtime::Panic("unable to create client");
  }
  Client& c = **client;
  senderFn send = !binary                ? sendPlainToAggregator
                  : c.IsPacketOriented() ? sendGobsToAggregatorPacket
                                         : sendGobsToAggregatorStream;
  send(c, samples, agentName, logger, opts);
  c.Close();
  if (finished) finished->send(1);
  return {};
}

}  // namespace

runtime::Error SendGobsToAggregator(SampleChan& samples, FinishedChan* finished, std::string_view uri,
                                    std::string_view agentName, const log::Logger* logger, const SenderOptions& opts) {
  return runSender(samples, finished, uri, agentName, logger, opts, true);
}

runtime::Error SendToAggregator(SampleChan& samples, FinishedChan* finished, std::string_view uri,
                                std::string_view agentName, const log::Logger* logger, const SenderOptions& opts) {
  return runSender(samples, finished, uri, agentName, logger, opts, false);
}

}  // namespace qz::telemetry::aggregator

namespace qz::telemetry {

namespace {

// Reports the task's end on every way out of it (with the failure, when one unwinds it).
struct exitOnReturn {
  std::shared_ptr<health::checkin::State> state;
  ~exitOnReturn() { state->Exit(); }
};

// One attempt at a URI: the client is made, written an empty buffer and closed again.
runtime::Error probe(const std::string& uri) {
  auto client = aggregator::NewClient("auto", uri);
  if (!client) return client.error();
  aggregator::WriteResult w = (*client)->Write({});
  (*client)->Close();
  return w.err;
}

}  // namespace

runtime::Error SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                                SampleChan& samples, aggregator::FinishedChan* finished,
                                health::checkin::Table& checkins) {
  using namespace std::chrono;
  exitOnReturn checkin{checkins.StartWithTimeout("aggregator.SendToAggregator", nanoseconds(0))};
  static const log::Logger logger;
  aggregator::SenderOptions opts;
  opts.state = checkin.state;
  const auto start = steady_clock::now();
  for (const std::string& uri : uris) {
    for (;;) {
      runtime::Error err = probe(uri);
      if (!err) {
        log::Printf("Using aggregator URI {}", uri);
        if (binary) return aggregator::SendGobsToAggregator(samples, finished, uri, agentName, &logger, opts);
        return aggregator::SendToAggregator(samples, finished, uri, agentName, &logger, opts);
      }
      if (steady_clock::now() - start > nanoseconds(3999999999)) {
        // A warning: telemetry will not go where the operator asked.
        log::Warnf("Ignoring aggregator URI {}: {}", uri, runtime::FormatError(err));
        break;
      }
      std::this_thread::sleep_for(milliseconds(300));
    }
  }
  return runtime::Error("No valid aggregator URIs");
}

std::vector<std::string> ReplaceRunDir(const std::vector<std::string>& uris, std::string_view runDir) {
  return *ReplacePathPartSlice(uris, "{RUNDIR}", runDir);
}

}  // namespace qz::telemetry
