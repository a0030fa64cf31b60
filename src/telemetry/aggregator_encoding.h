#pragma once
// The two wire forms of telemetry sent to the aggregator: binary frames (a 16-byte header and
// records of value, type and name) and plain text lines, and the observations they are made from.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/ts.h"
#include "telemetry/sample.h"

namespace qz::telemetry::aggregator {

// One value as it goes on the wire. The name refers into the sample it was taken from, so making
// observations copies no names.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  char Type = kTypeGauge;
  log::Ts Timestamp = 0;
  double Rate = 0;  // never set and never sent
};

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 10;
inline constexpr size_t kMaxNameSize = 255;
inline constexpr size_t kStreamBufferSize = 7735;  // frame buffer of the stream sender
inline constexpr size_t kPacketBufferSize = 508;   // frame buffer and datagram target size
inline constexpr size_t kPlainBufferSize = 1016;   // datagram buffer of the plain sender

// Stores the metrics-sent point "agents.<scrubbed agent name>.metrics_sent.count" (type c, the
// number of points held before it) into a sample that has points, when the agent name is not
// empty.
void AddMetricsSentPoint(Sample& sample, std::string_view agentName);

// The name of that point for `agentName`; empty when the agent name is.
std::string MetricsSentName(std::string_view agentName);

// The observations of one sample, read one at a time from its points where they lie: one per
// point whose name `fits` the encoding, in the sample's order. With a `metricsSent` name (see
// MetricsSentName) they are those of the sample after AddMetricsSentPoint, without storing that
// point into the sample: the senders add nothing to the samples they send. Copies no name and
// allocates nothing, so a sender can encode a sample without building a list of it first.
class SampleObservations {
 public:
  SampleObservations(const Sample& sample, bool (*fits)(std::string_view name), std::string_view metricsSent = {});

  // The next observation, or null after the last.
  const Observation* Front() const { return has_ ? &cur_ : nullptr; }
  void Pop() { advance(); }
  // The points left out because their names do not fit, since the last call.
  size_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  void advance();

  const Sample& sample_;
  bool (*fits_)(std::string_view);
  std::string_view metricsSent_;
  Points::const_iterator next_;
  bool withSent_;
  bool sentDone_ = false;
  bool has_ = false;
  size_t dropped_ = 0;
  Observation cur_;
};

// Fills `out` (cleared first, its capacity kept) with the observations of `sample` (see
// SampleObservations); returns how many points were left out.
size_t MakeObservations(const Sample& sample, std::vector<Observation>& out, bool (*fits)(std::string_view name),
                        std::string_view metricsSent = {});

// True when `name` fits the one-byte length of a binary record (at most 255 bytes).
bool BinaryNameOk(std::string_view name);

// A binary frame: the number of records and the frame's length in `buf` (0 records, 0 bytes when
// not even the first record fits, or when the first has a name over 255 bytes). Records are
// taken from the front of `obs` while the frame stays within `buf`; allocates nothing.
struct Frame {
  size_t records = 0;
  size_t size = 0;
};
Frame encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);
// The same, taking the frame's observations from `obs` (those that did not fit stay there).
Frame encodeObservationsBinbuf(SampleObservations& obs, std::span<uint8_t> buf);

// True when `name` can stand in a plain line: not empty, and no space, control byte or DEL
// (which would split or break the line). Other bytes, non-ASCII ones included, pass as they are.
bool PlainNameOk(std::string_view name);

// The shortest decimal form of `v` that reads back as the same double, never in exponent form
// ("1500000", "0.25", "-0"); NaN and infinities as "NaN", "+Inf", "-Inf". Writes into `out`
// (at least kMaxPlainValueSize bytes) and returns the length.
inline constexpr size_t kMaxPlainValueSize = 400;
size_t FormatPlainValue(double v, char* out);

// Appends the plain line of `o` (without a newline) to `out`: "[host ]name value type", where a
// `t` value is divided by 1000 and followed by "us". The type must be c, d, g or t: anything
// else is a Panic ("unimplemented type<code>").
void encodeObservation(const Observation& o, std::string& out);

}  // namespace qz::telemetry::aggregator
