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

size_t MakeObservations(const Sample& sample, std::vector<Observation>& out,
                        bool (*fits)(std::string_view name), std::string_view metricsSent) {
  out.clear();
  const bool withSent = !metricsSent.empty() && !sample.Points.empty();
  out.reserve(sample.Points.size() + (withSent ? 1 : 0));
  size_t dropped = 0;
  auto put = [&](std::string_view name, double value, char type) {
    if (!fits(name)) {
      ++dropped;
      return;
    }
    out.push_back(Observation{sample.Host, name, value, type, sample.Timestamp, 0});
  };
  for (const auto& [name, p] : sample.Points)
    if (!withSent || name != metricsSent) put(name, p.Value, p.Type);
  if (withSent) {
    // The sample's own point of that name, if any, is replaced as Add would replace it, but the
    // count is of the points held, that one included.
    put(metricsSent, static_cast<double>(sample.Points.size()), kTypeCounter);
  }
  return dropped;
}

Frame encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  size_t size = kFrameHeaderSize, records = 0;
  for (const Observation& o : obs) {
    if (o.Name.size() > kMaxNameSize) break;  // its length would not fit the length byte
    size_t next = size + kRecordHeaderSize + o.Name.size();
    if (next > buf.size()) break;
    size = next;
    ++records;
  }
  if (records == 0) return {};
  uint8_t* p = buf.data();
  putBE(p, size, 2);
  putBE(p + 2, records, 2);
  putBE(p + 4, obs[0].Host, 8);
  putBE(p + 12, obs[0].Timestamp, 4);
  p += kFrameHeaderSize;
  for (size_t i = 0; i < records; ++i) {
    const Observation& o = obs[i];
    putBE(p, std::bit_cast<uint64_t>(o.Value), 8);
    p[8] = static_cast<uint8_t>(o.Type);
    p[9] = static_cast<uint8_t>(o.Name.size());
    if (!o.Name.empty()) std::memcpy(p + kRecordHeaderSize, o.Name.data(), o.Name.size());
    p += kRecordHeaderSize + o.Name.size();
  }
  return {records, size};
}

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
    case kTypeTiming:
      break;
    default:
      throw runtime::Panic(std::string("unimplemented type") + o.Type);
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
