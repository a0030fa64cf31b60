#pragma once
// Reading back what the senders write to the aggregator: binary frames (on a stream or one per
// datagram) and plain lines. Used by the qz-listen tool and the tests; it takes any bytes, reports
// what it cannot read with its offset and goes on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/ts.h"

namespace qz::telemetry::aggregator {

// One observation read back. The name refers into the decoded bytes (valid during the callback).
// For a `t` plain line the value is the one the agent had, before the line divided it by 1000.
struct Decoded {
  uint64_t Host = 0;
  log::Ts Timestamp = 0;  // plain lines carry none: the second they arrived
  std::string_view Name;
  double Value = 0;
  char Type = 0;
  bool Plain = false;
};

class DecodeSink {
 public:
  virtual ~DecodeSink() = default;
  virtual void Observation(const Decoded& d) = 0;
  // A frame or line that could not be read, at `offset` bytes from the start of the stream or
  // datagram; it is skipped.
  virtual void Malformed(uint64_t offset, std::string_view what) = 0;
};

// Decodes the complete binary frames at the front of `data` and returns the bytes they took;
// an incomplete frame at the end is left for later. A frame whose records do not add up to its
// length is reported and skipped as a whole. A length below the 16-byte header leaves no way to
// find the next frame: it is reported and `lost` is set (the rest cannot be read).
// `base` is the offset of `data` in the stream, for the reports.
size_t DecodeFrames(std::span<const uint8_t> data, uint64_t base, DecodeSink& sink, bool& lost);

// Decodes the plain lines of `text` (separated by newlines; empty lines are skipped).
void DecodePlainLines(std::string_view text, log::Ts arrived, uint64_t base, DecodeSink& sink);

// True when bytes beginning with `first` are binary frames: a frame begins with the high byte of
// its length, below 0x20 for any frame up to 8 KiB, while a plain line begins with a printable byte.
inline bool LooksBinary(uint8_t first) { return first < 0x20; }

// One datagram: a binary frame (or several back to back) or plain lines, told apart by its first
// byte. Bytes left over after the last whole frame are reported as a truncated frame.
void DecodeDatagram(std::span<const uint8_t> data, log::Ts arrived, DecodeSink& sink);

// A connection's byte stream, fed as it arrives: binary frames or newline-separated plain lines,
// decided by its first byte.
class StreamDecoder {
 public:
  void Feed(std::span<const uint8_t> data, log::Ts arrived, DecodeSink& sink);
  // Reports what is left incomplete at the end of the stream.
  void Finish(DecodeSink& sink);
  // The stream cannot be followed any more (a frame length below the header).
  bool Lost() const { return lost_; }

 private:
  enum class Mode { unknown, binary, plain };
  Mode mode_ = Mode::unknown;
  std::vector<uint8_t> pending_;
  uint64_t offset_ = 0;  // stream offset of pending_[0]
  bool lost_ = false;
};

}  // namespace qz::telemetry::aggregator
