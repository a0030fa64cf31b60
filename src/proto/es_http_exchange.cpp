#include "proto/es_http_exchange.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

#include "http/fields.h"
#include "log/ts.h"
#include "proto/es_connection_state.h"
#include "proto/es_http_digest.h"
#include "telemetry/agent_common.h"

namespace qz::proto {
namespace {

constexpr size_t kMaxName = 256;

// The request fields read for the user and the client program.
constexpr std::string_view kAuthorization = "authorization", kOpaqueId = "x-opaque-id", kUserAgent = "user-agent";

using http::EqualsNoCase;
using http::TrimSpace;

// The user name of "Basic base64(user:password)", into `user` ("" when there is no colon). The
// password is never decoded past the colon.
void basicUser(std::string_view credentials, std::string& user) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  user.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : credentials) {
    int v = sextet(c);
    if (v < 0) break;  // '=' padding or the end
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      char ch = static_cast<char>((acc >> bits) & 0xff);
      if (ch == ':' || user.size() >= kMaxName) return;
      user.push_back(ch);
    }
  }
  user.clear();  // no colon: not a user:password pair
}

// The product token of a User-Agent: "elasticsearch-py/8.5.0 (Python 3.11)" -> "elasticsearch-py".
std::string_view product(std::string_view ua) {
  ua = TrimSpace(ua);
  // One pass with the three stops inline: every event of a client that names itself reads this.
  const auto stop = std::find_if(ua.begin(), ua.end(), [](char c) { return c == '/' || c == ' ' || c == '('; });
  ua = ua.substr(0, static_cast<size_t>(stop - ua.begin()));
  return ua.substr(0, kMaxName);
}

// The texts an event is made of that are not in the exchange itself are built here before the
// event takes its exact copy: the buffers grow to the largest text seen on the thread and are
// reused.
struct Scratch {
  std::string verb, digest, text, error, database;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Cuts at `limit` bytes, backing off to the start of a UTF-8 sequence.
void cutText(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

EsDecoderCounts EsDecoderTotals(const http::Tally& tally) {
  return {tally.skipped.load(std::memory_order_relaxed), tally.resyncs.load(std::memory_order_relaxed)};
}

void SampleEsDecoder(runtime::Chan<runtime::Tick>& ticks, telemetry::SampleChan& samples, uint64_t hostId, bool dryRun,
                     std::string_view prefix, const http::Tally& tally) {
  const std::string skipped = std::string(prefix) + ".skipped.tput";
  const std::string lostStep = std::string(prefix) + ".resyncs.tput";
  while (auto tick = ticks.recv()) {
    telemetry::Sample s;
    s.Host = hostId;
    s.Timestamp =
        static_cast<log::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    const EsDecoderCounts c = EsDecoderTotals(tally);
    s.Add(skipped, static_cast<double>(c.skipped), telemetry::kTypeTotal);
    s.Add(lostStep, static_cast<double>(c.resyncs), telemetry::kTypeTotal);
    if (!dryRun) samples.send(std::move(s));
  }
}

EsHttpExchangeDecoder::EsHttpExchangeDecoder(EsHttpSettings settings, http::Tally& tally, Emit emit)
    : settings_(settings),
      emit_(std::move(emit)),
      // Bodies are kept with room for the JSON parser's padding behind them.
      http_(*this, {kMaxKeptBody, kKeptAnswer, simdjson::SIMDJSON_PADDING}, tally) {
  // A negative length means "no limit": the upper bound.
  if (settings_.maxDigestLength < 0) settings_.maxDigestLength = 65000;
  settings_.maxDigestLength = std::clamp<int64_t>(settings_.maxDigestLength, 1, 65000);
}

const http::FieldSet* EsHttpExchangeDecoder::RequestFields() const {
  static constexpr http::FieldSet kFields{kAuthorization, kOpaqueId, kUserAgent};
  return &kFields;
}

void EsHttpExchangeDecoder::OnRequestField(http::Message& m, std::string_view field, std::string_view value) {
  if (EqualsNoCase(field, kAuthorization)) {
    if (value.size() > 6 && EqualsNoCase(value.substr(0, 6), "basic ")) basicUser(TrimSpace(value.substr(6)), m.user);
  } else if (EqualsNoCase(field, kOpaqueId)) {
    m.app.assign(value.substr(0, kMaxName));
    m.appSure = true;
  } else if (EqualsNoCase(field, kUserAgent)) {
    if (!m.appSure) m.app.assign(product(value));
  }
}

bool EsHttpExchangeDecoder::WantsResponseBody(const http::Message& req, int status) {
  // The body is read for the hit total of a search and the error type of a failure only.
  return status >= 400 || req.target.find("_search") != std::string::npos;
}

void EsHttpExchangeDecoder::OnExchange(http::Message& req, bool readable, http::Message& rsp, int status,
                                       http::Timestamp end) {
  if (!emit_) return;
  Scratch& own = scratch();
  EsHttpEventRecord r;
  if (readable) eshttp::PadForJson(req.body);
  std::string_view method = http::MethodName(req.method);
  eshttp::Endpoint ep = eshttp::ClassifyEndpoint(method, req.target);
  r.action = ep.action;
  own.verb.assign(method).append(" ").append(ep.kind);
  r.verb = own.verb;
  own.digest.clear();
  eshttp::BoundedText digest(own.digest, static_cast<size_t>(settings_.maxDigestLength));
  eshttp::DigestTarget(method, req.target, ep, digest);
  r.database = ep.index;
  if (r.database.empty() && readable && (ep.kind == "_bulk" || ep.kind == "_msearch")) {
    own.database = eshttp::FirstActionIndex(req.body);
    r.database = own.database;
  }
  r.origin = origin_;
  r.user = req.user;
  r.applicationName = req.app;
  if (!req.body.empty() || !readable) {
    digest.append(' ');
    if (readable) {
      eshttp::DigestJsonBody(req.body, digest);
    } else {
      digest.append('?');
    }
  }
  // A digest of part of the body is a truncated digest.
  r.digestIsTruncated = digest.truncated() || req.cut;
  r.digest = own.digest;
  r.queryId = telemetry::QueryIdOfText(r.digest);

  if (settings_.maxTextLength > 0) {
    // A text cut here stays longer than any sample length limit, so that the sampler cuts it again
    // and marks the sample truncated; the 4 bytes leave room for backing off to a character start.
    // A body not kept whole gives a text only when it still has to be cut: a shorter one would
    // pass for a whole text.
    const size_t keep = static_cast<size_t>(settings_.maxTextLength) + 4;
    const size_t full = method.size() + 1 + req.target.size() + (req.body.empty() ? 0 : 1 + req.body.size());
    if ((readable && !req.cut) || full > keep) {
      own.text.assign(method).append(" ").append(req.target);
      if (!req.body.empty()) own.text.append("\n").append(std::string_view(req.body).substr(0, keep));
      cutText(own.text, keep);
      r.text = own.text;
    } else {
      r.textEmptyReason = "request body not captured whole";
    }
  } else {
    r.textEmptyReason = "query text longer than the sample length limit";
  }

  r.timestamp = req.ts;
  r.duration = end - req.ts;
  eshttp::ResponseFacts facts = eshttp::ReadResponseBody(rsp.body);
  if (status >= 400) {
    char digits[16];
    own.error.assign(digits, std::to_chars(digits, std::end(digits), status).ptr);
    if (!facts.errorType.empty()) own.error.append(" ").append(facts.errorType);
    r.error = own.error;
  }
  r.sentRows = facts.hits;
  emit_(r);
}

EsHttpConnectionState::EsHttpConnectionState(std::shared_ptr<query::QueryEventChan> events,
                                             std::shared_ptr<http::Tally> tally, EsHttpSettings settings)
    : events_(std::move(events)),
      tally_(std::move(tally)),
      decoder_(settings, *tally_, [this](const EsHttpEventRecord& r) {
        if (events_) events_->send(EsHttpEvent::Make(r));
      }) {}

bool EsHttpConnectionState::feed(bool request, capture::Timestamp ts, tcp::TcpReader& reader) {
  // The packets' own bytes, one packet at a time: the readable run is contiguous, so each packet's
  // sequence number follows from the first's.
  const capture::TcpPacket* first = reader.First();
  if (first == nullptr) return true;
  http::Segment segment{ts, first->Seq, first->AckSeq, {}};
  for (auto bytes = reader.ReadSpan(); !bytes.empty(); bytes = reader.ReadSpan()) {
    segment.data = bytes;
    if (!(request ? decoder_.Request(segment) : decoder_.Response(segment))) return false;
    segment.seq += static_cast<uint32_t>(bytes.size());
  }
  return true;
}

tcp::DecoderResponse EsHttpConnectionState::OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    decoder_.RequestIncomplete();
    return tcp::DecoderDone;
  }
  if (decoder_.Origin().empty()) decoder_.SetOrigin(reader->GetOrigin());
  if (gaveUp_ || !feed(true, ts, *reader)) {
    gaveUp_ = true;
    return tcp::DecoderGiveUp;
  }
  return tcp::DecoderDone;
}

tcp::DecoderResponse EsHttpConnectionState::OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) {
  if (reader == nullptr) {
    decoder_.ResponseIncomplete();
    return tcp::DecoderDone;
  }
  // Giving up is answered to the next request offer: to a response offer it would keep the
  // packet buffered.
  if (!gaveUp_ && !feed(false, ts, *reader)) gaveUp_ = true;
  return tcp::DecoderDone;
}

tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<query::QueryEventChan> events,
                                                     std::shared_ptr<http::Tally> tally, bool queryEvents,
                                                     EsHttpSettings settings) {
  if (!queryEvents) return NewEsConnectionStateFactory(std::move(events));
  return
      [events = std::move(events), tally = std::move(tally), settings]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
        return std::make_unique<EsHttpConnectionState>(events, tally, settings);
      };
}

}  // namespace qz::proto
