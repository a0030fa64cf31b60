#include "telemetry/aggregator_encoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/panic.h"
#include "telemetry/names.h"

namespace qz::telemetry::aggregator {

namespace {

void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::string MetricsSentName(std::string_view agentName) {
  if (agentName.empty()) return {};
  return "agents." + ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void AddMetricsSentPoint(Sample& sample, std::string_view agentName) {
  if (sample.Points.empty() || agentName.empty()) return;
  sample.Add(MetricsSentName(agentName), static_cast<double>(sample.Points.size()), kTypeCounter);
}

bool BinaryNameOk(std::string_view name) { return name.size() <= kMaxNameSize; }

SampleObservations::SampleObservations(const Sample& sample, bool (*fits)(std::string_view name),
                                       std::string_view metricsSent)
    : sample_(sample),
      fits_(fits),
      metricsSent_(metricsSent),
      next_(sample.Points.begin()),
      withSent_(!metricsSent.empty() && !sample.Points.empty()) {
  cur_.Host = sample.Host;
  cur_.Timestamp = sample.Timestamp;
  advance();
}

void SampleObservations::advance() {
  has_ = false;
  while (next_ != sample_.Points.end()) {
    const auto& [name, p] = *next_++;
    // The sample's own point under the metrics-sent name is replaced by that point, as Add
    // would replace it.
    if (withSent_ && name == metricsSent_) continue;
    if (!fits_(name)) {
      ++dropped_;
      continue;
    }
    cur_.Name = name;
    cur_.Value = p.Value;
    cur_.Type = p.Type;
    has_ = true;
    return;
  }
  if (withSent_ && !sentDone_) {
    sentDone_ = true;
    if (!fits_(metricsSent_)) {
      ++dropped_;
      return;
    }
    // The count is of the points held, a point of that name included.
    cur_.Name = metricsSent_;
    cur_.Value = static_cast<double>(sample_.Points.size());
    cur_.Type = kTypeCounter;
    has_ = true;
  }
}

size_t MakeObservations(const Sample& sample, std::vector<Observation>& out, bool (*fits)(std::string_view name),
                        std::string_view metricsSent) {
  out.clear();
  out.reserve(sample.Points.size() + 1);
  SampleObservations obs(sample, fits, metricsSent);
  for (; obs.Front(); obs.Pop()) out.push_back(*obs.Front());
  return obs.TakeDropped();
}

namespace {

// Writes a frame into `buf` in one pass: records taken from `obs` (Front() and Pop(), as
// SampleObservations has them) while they fit, then the header, with the first one's host and
// time.
template <class Source>
Frame encodeFrame(Source& obs, std::span<uint8_t> buf) {
  const Observation* o = obs.Front();
  if (!o || buf.size() < kFrameHeaderSize) return {};
  const uint64_t host = o->Host;
  const log::Ts ts = o->Timestamp;
  uint8_t* const start = buf.data();
  uint8_t* p = start + kFrameHeaderSize;
  size_t room = buf.size() - kFrameHeaderSize, records = 0;
  for (; o; obs.Pop(), o = obs.Front()) {
    const size_t n = o->Name.size();
    if (n > kMaxNameSize) break;  // its length would not fit the length byte
    if (kRecordHeaderSize + n > room) break;
    putBE(p, std::bit_cast<uint64_t>(o->Value), 8);
    p[8] = static_cast<uint8_t>(o->Type);
    p[9] = static_cast<uint8_t>(n);
    if (n != 0) std::memcpy(p + kRecordHeaderSize, o->Name.data(), n);
    p += kRecordHeaderSize + n;
    room -= kRecordHeaderSize + n;
    ++records;
  }
  if (records == 0) return {};
  const size_t size = static_cast<size_t>(p - start);
  putBE(start, size, 2);
  putBE(start + 2, records, 2);
  putBE(start + 4, host, 8);
  putBE(start + 12, ts, 4);
  return {records, size};
}

// A list of observations as a source for encodeFrame.
struct listSource {
  std::span<const Observation> rest;
  const Observation* Front() const { return rest.empty() ? nullptr : &rest.front(); }
  void Pop() { rest = rest.subspan(1); }
};

}  // namespace

Frame encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  listSource src{obs};
  return encodeFrame(src, buf);
}

Frame encodeObservationsBinbuf(SampleObservations& obs, std::span<uint8_t> buf) { return encodeFrame(obs, buf); }

bool PlainNameOk(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

size_t FormatPlainValue(double v, char* out) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return 4;
  }
  // Without a precision, to_chars writes the shortest form that round-trips, here in fixed
  // notation: at most a sign and 309 integer digits, or "0.", 323 zeros and 17 digits for the
  // smallest subnormals.
  auto [end, ec] = std::to_chars(out, out + kMaxPlainValueSize, v, std::chars_format::fixed);
  if (ec != std::errc()) throw runtime::Panic("FormatPlainValue: buffer too small");
  return static_cast<size_t>(end - out);
}

void encodeObservation(const Observation& o, std::string& out) {
  switch (o.Type) {
    case kTypeCounter:
    case kTypeTotal:
    case kTypeGauge:
    case kTypeTiming: break;
    default: throw runtime::Panic(std::string("unimplemented type") + o.Type);
  }
  char num[24];
  if (o.Host != 0) {
    auto end = std::to_chars(num, num + sizeof num, o.Host).ptr;
    out.append(num, end);
    out.push_back(' ');
  }
  out.append(o.Name);
  out.push_back(' ');
  char value[kMaxPlainValueSize];
  size_t n = FormatPlainValue(o.Type == kTypeTiming ? o.Value / 1000 : o.Value, value);
  out.append(value, n);
  if (o.Type == kTypeTiming) out.append("us");
  out.push_back(' ');
  out.push_back(o.Type);
}

}  // namespace qz::telemetry::aggregator
