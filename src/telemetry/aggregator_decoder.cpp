#include "telemetry/aggregator_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "telemetry/aggregator_encoding.h"

namespace qz::telemetry::aggregator {

namespace {

uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Checks that the records of `frame` fill it exactly; on failure says why.
bool validFrame(std::span<const uint8_t> frame, std::string& why) {
  size_t records = getBE(frame.data() + 2, 2), pos = kFrameHeaderSize;
  for (size_t i = 0; i < records; ++i) {
    if (frame.size() - pos < kRecordHeaderSize || frame.size() - pos - kRecordHeaderSize < frame[pos + 9]) {
      why = fmt::format("record {} of {} overruns the frame of {} bytes", i + 1, records, frame.size());
      return false;
    }
    pos += kRecordHeaderSize + frame[pos + 9];
  }
  if (pos != frame.size()) {
    why = fmt::format("{} bytes after the last of {} records", frame.size() - pos, records);
    return false;
  }
  return true;
}

void emitFrame(std::span<const uint8_t> frame, DecodeSink& sink) {
  Decoded d;
  d.Host = getBE(frame.data() + 4, 8);
  d.Timestamp = static_cast<log::Ts>(getBE(frame.data() + 12, 4));
  size_t records = getBE(frame.data() + 2, 2), pos = kFrameHeaderSize;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* r = frame.data() + pos;
    d.Value = std::bit_cast<double>(getBE(r, 8));
    d.Type = static_cast<char>(r[8]);
    d.Name = std::string_view(reinterpret_cast<const char*>(r + kRecordHeaderSize), r[9]);
    sink.Observation(d);
    pos += kRecordHeaderSize + r[9];
  }
}

bool parseDouble(std::string_view s, double& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);  // "+Inf"
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A `t` value "<v/1000>us" back to v: the decimal is scaled before it is rounded to a double, so
// the agent's value comes back exactly where the decimal allows (1.5 -> 1500, 1234.567 -> 1234567).
bool parseMicros(std::string_view s, double& out) {
  if (!s.ends_with("us")) return false;
  s.remove_suffix(2);
  bool plainDecimal =
      !s.empty() && s.size() < kMaxPlainValueSize && s.find_first_not_of("-0123456789.") == std::string_view::npos;
  if (!plainDecimal) {
    if (!parseDouble(s, out)) return false;
    out *= 1000;
    return true;
  }
  char buf[kMaxPlainValueSize + 2];
  std::memcpy(buf, s.data(), s.size());
  std::memcpy(buf + s.size(), "e3", 2);
  return parseDouble(std::string_view(buf, s.size() + 2), out);
}

// "[host ]name value type".
bool parseLine(std::string_view line, Decoded& d, std::string& why) {
  std::string_view f[5];
  size_t n = 0;
  while (n < 5) {
    auto sp = line.find(' ');
    f[n++] = line.substr(0, sp);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (n < 3 || n > 4) {
    why = fmt::format("plain line of {} fields (want 3 or 4)", n);
    return false;
  }
  size_t i = 0;
  d.Host = 0;
  if (n == 4) {
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), d.Host);
    if (ec != std::errc() || end != f[0].data() + f[0].size() || f[0].empty()) {
      why = "plain line with a host id that is not a number";
      return false;
    }
    i = 1;
  }
  d.Name = f[i];
  std::string_view type = f[i + 2];
  if (type.size() != 1 || d.Name.empty()) {
    why = "plain line without a name or a one-letter type";
    return false;
  }
  d.Type = type[0];
  bool ok = d.Type == kTypeTiming ? parseMicros(f[i + 1], d.Value) : parseDouble(f[i + 1], d.Value);
  if (!ok) {
    why = "plain line with a value that is not a number";
    return false;
  }
  return true;
}

}  // namespace

size_t DecodeFrames(std::span<const uint8_t> data, uint64_t base, DecodeSink& sink, bool& lost) {
  size_t pos = 0;
  std::string why;
  while (data.size() - pos >= 2) {
    size_t len = getBE(data.data() + pos, 2);
    if (len < kFrameHeaderSize) {
      sink.Malformed(base + pos, fmt::format("frame length {} is shorter than the frame header", len));
      lost = true;
      return data.size();
    }
    if (data.size() - pos < len) break;
    auto frame = data.subspan(pos, len);
    if (validFrame(frame, why)) emitFrame(frame, sink);
    else sink.Malformed(base + pos, why);
    pos += len;
  }
  return pos;
}

void DecodePlainLines(std::string_view text, log::Ts arrived, uint64_t base, DecodeSink& sink) {
  size_t pos = 0;
  std::string why;
  Decoded d;
  d.Timestamp = arrived;
  d.Plain = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty()) {
      if (parseLine(line, d, why)) sink.Observation(d);
      else sink.Malformed(base + pos, why);
    }
    pos = end + 1;
  }
}

void DecodeDatagram(std::span<const uint8_t> data, log::Ts arrived, DecodeSink& sink) {
  if (data.empty()) return;  // the senders' probe
  if (!LooksBinary(data[0])) {
    DecodePlainLines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), arrived, 0, sink);
    return;
  }
  bool lost = false;
  size_t used = DecodeFrames(data, 0, sink, lost);
  if (!lost && used < data.size())
    sink.Malformed(used, fmt::format("truncated frame: {} bytes left in the datagram", data.size() - used));
}

void StreamDecoder::Feed(std::span<const uint8_t> data, log::Ts arrived, DecodeSink& sink) {
  if (lost_ || data.empty()) return;
  if (mode_ == Mode::unknown) mode_ = LooksBinary(data[0]) ? Mode::binary : Mode::plain;
  pending_.insert(pending_.end(), data.begin(), data.end());
  size_t used = 0;
  if (mode_ == Mode::binary) {
    used = DecodeFrames(pending_, offset_, sink, lost_);
  } else {
    auto last = std::find(pending_.rbegin(), pending_.rend(), uint8_t('\n'));
    used = static_cast<size_t>(pending_.rend() - last);  // through the last newline
    DecodePlainLines(std::string_view(reinterpret_cast<const char*>(pending_.data()), used), arrived, offset_, sink);
    if (pending_.size() - used > 65536) {  // no line is this long: not a plain stream
      sink.Malformed(offset_ + used, "plain line longer than 65536 bytes");
      lost_ = true;
      used = pending_.size();
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  offset_ += used;
}

void StreamDecoder::Finish(DecodeSink& sink) {
  if (!lost_ && !pending_.empty())
    sink.Malformed(offset_, fmt::format("stream ended inside a {} of {} bytes",
                                        mode_ == Mode::binary ? "frame" : "line", pending_.size()));
  pending_.clear();
  lost_ = true;
}

}  // namespace qz::telemetry::aggregator
