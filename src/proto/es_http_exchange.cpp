#include "proto/es_http_exchange.h"

#include <zlib.h>

#include <simdjson.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "proto/es_connection_state.h"
#include "proto/es_http_digest.h"
#include "telemetry/agent_common.h"

namespace qz::proto {
namespace {

constexpr size_t kMaxTarget = 8192;
constexpr size_t kMaxField = 64;
constexpr size_t kMaxValue = 8192;
constexpr size_t kMaxName = 256;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}
bool containsNoCase(std::string_view s, std::string_view what) {
  for (size_t i = 0; i + what.size() <= s.size(); ++i)
    if (equalsNoCase(s.substr(i, what.size()), what)) return true;
  return false;
}
void appendBounded(std::string& s, const char* at, size_t n, size_t limit) {
  if (s.size() < limit) s.append(at, std::min(n, limit - s.size()));
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  ua = trim(ua);
  ua = ua.substr(0, ua.find_first_of("/ ("));
  return ua.substr(0, kMaxName);
}

// Body buffers are held only while their message is read and its event built, and then go back
// to the thread's pool for the next message of any connection: idle connections hold none, and
// a new connection's bodies land in memory already in use rather than in fresh pages.
class BodyPool {
 public:
  static constexpr size_t kMaxFree = 32;

  // A free buffer for `body`: the smallest that holds `need` bytes, else the largest.
  void take(std::string& body, size_t need) {
    if (body.capacity() > kInline || free_.empty()) return;
    size_t best = 0;
    for (size_t i = 1; i < free_.size(); ++i) {
      size_t have = free_[i].capacity(), bestHave = free_[best].capacity();
      if (bestHave < need ? have > bestHave : have >= need && have < bestHave) best = i;
    }
    body = std::move(free_[best]);
    free_[best] = std::move(free_.back());
    free_.pop_back();
  }
  // Empties `body`; its buffer is kept for reuse unless it grew unusually large.
  void give(std::string& body, size_t retained) {
    if (body.capacity() <= kInline) return;
    std::string buffer = std::move(body);
    body = std::string();
    if (buffer.capacity() > retained || free_.size() >= kMaxFree) return;
    buffer.clear();
    free_.push_back(std::move(buffer));
  }

 private:
  static inline const size_t kInline = std::string().capacity();  // held in the object itself
  std::vector<std::string> free_;
};
BodyPool& bodyPool() {
  thread_local BodyPool pool;
  return pool;
}

// The digest of an event is built here before the event takes its exact copy: the buffer grows to
// the largest digest seen on the thread and is reused.
std::string& digestScratch() {
  thread_local std::string s;
  return s;
}

// Inflates a gzip or zlib body into `out`, at most `limit` bytes; false when it is not valid.
bool inflateBody(std::string_view in, std::string& out, size_t limit, bool& cut) {
  z_stream z{};
  if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof chunk - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (out.size() + got > limit) {
      out.append(chunk, limit - out.size());
      cut = true;
      rc = Z_STREAM_END;
      break;
    }
    out.append(chunk, got);
    if (got == 0 && z.avail_in == 0) break;  // a body cut short: keep what came out
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END || (rc == Z_OK && !out.empty());
}

// Cuts at `limit` bytes, backing off to the start of a UTF-8 sequence.
void cutText(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

const http_parser_settings& EsHttpExchangeDecoder::settings() {
  static const http_parser_settings s = [] {
    http_parser_settings x;
    http_parser_settings_init(&x);
    x.on_message_begin = onMessageBegin;
    x.on_url = onUrl;
    x.on_header_field = onHeaderField;
    x.on_header_value = onHeaderValue;
    x.on_headers_complete = onHeadersComplete;
    x.on_body = onBody;
    x.on_message_complete = onMessageComplete;
    return x;
  }();
  return s;
}

EsHttpExchangeDecoder::EsHttpExchangeDecoder(EsHttpSettings settings, Emit emit)
    : settings_(settings), emit_(std::move(emit)) {
  // A negative length means "no limit": the upper bound.
  if (settings_.maxDigestLength < 0) settings_.maxDigestLength = 65000;
  settings_.maxDigestLength = std::clamp<int64_t>(settings_.maxDigestLength, 1, 65000);
  restart(req_);
  restart(rsp_);
}

void EsHttpExchangeDecoder::restart(Side& side) {
  http_parser_init(&side.parser, &side == &req_ ? HTTP_REQUEST : HTTP_RESPONSE);
  side.parser.data = this;
  side.inMessage = false;
  side.broken = false;
  side.segments = 0;
  side.inValue = false;
  side.field.clear();
  side.value.clear();
  bodyPool().give(side.msg.body, kRetainedBody);
}

bool EsHttpExchangeDecoder::Request(capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer) {
  if (!sawData_ && !data.empty()) {
    sawData_ = true;
    if (data[0] == 0x16) return false;  // a TLS handshake record: nothing here is readable
  }
  return feed(req_, ts, data, sameOffer);
}

bool EsHttpExchangeDecoder::Response(capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer) {
  return feed(rsp_, ts, data, sameOffer);
}

bool EsHttpExchangeDecoder::feed(Side& side, capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer) {
  if (side.broken || data.empty()) return true;
  now_ = ts;
  if (!sameOffer && side.inMessage && settings_.streamLengthLimit > 0 &&
      ++side.segments >= settings_.streamLengthLimit) {
    // Longer than a stream may grow: the exchange is given up, the parser stays in step.
    side.msg.skip = true;
    side.msg.body.clear();
  }
  const auto* at = reinterpret_cast<const char*>(data.data());
  http_parser_execute(&side.parser, &settings(), at, data.size());
  if (side.parser.upgrade) return false;  // another protocol follows
  if (HTTP_PARSER_ERRNO(&side.parser) != HPE_OK) {
    // Not HTTP, or out of step after a lost segment: this exchange is given up, and the bytes of
    // this direction are ignored until the sniffer starts a new message.
    if (&side == &req_) {
      if (side.inMessage || pending_.empty()) {
        Message lost;
        lost.skip = true;  // absorbs the response that may still come
        pushPending(std::move(lost));
      }
    } else {
      pending_.clear();
    }
    restart(side);
    side.broken = true;
  }
  return true;
}

void EsHttpExchangeDecoder::RequestIncomplete() {
  if (req_.inMessage || req_.broken) restart(req_);
}

void EsHttpExchangeDecoder::ResponseIncomplete() {
  if (rsp_.broken) {
    restart(rsp_);
    return;
  }
  if (!rsp_.inMessage) return;
  // A response that runs to the end of the connection is complete now; any other is lost.
  http_parser_execute(&rsp_.parser, &settings(), nullptr, 0);
  if (rsp_.inMessage && !pending_.empty()) pending_.erase(pending_.begin());
  restart(rsp_);
}

void EsHttpExchangeDecoder::Clear() {
  if (rsp_.inMessage && !rsp_.broken) http_parser_execute(&rsp_.parser, &settings(), nullptr, 0);
  restart(req_);
  restart(rsp_);
  pending_.clear();
  sawData_ = false;
}

int EsHttpExchangeDecoder::onMessageBegin(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  side.inMessage = true;
  side.segments = 0;
  Message& m = side.msg;
  m.target.clear();
  m.user.clear();
  m.app.clear();
  bodyPool().give(m.body, kRetainedBody);
  m.ts = self->now_;
  m.method = 0;
  m.gzip = m.opaqueId = m.skip = m.cut = m.skipBody = false;
  side.inValue = false;
  side.field.clear();
  side.value.clear();
  return 0;
}

int EsHttpExchangeDecoder::onUrl(http_parser* p, const char* at, size_t n) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  appendBounded(self->req_.msg.target, at, n, kMaxTarget);
  return 0;
}

int EsHttpExchangeDecoder::onHeaderField(http_parser* p, const char* at, size_t n) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  if (side.inValue) {
    self->header(side);
    side.field.clear();
    side.value.clear();
    side.inValue = false;
  }
  appendBounded(side.field, at, n, kMaxField);
  return 0;
}

int EsHttpExchangeDecoder::onHeaderValue(http_parser* p, const char* at, size_t n) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  side.inValue = true;
  appendBounded(side.value, at, n, kMaxValue);
  return 0;
}

void EsHttpExchangeDecoder::header(Side& side) {
  std::string_view field = side.field, value = trim(side.value);
  Message& m = side.msg;
  if (equalsNoCase(field, "content-encoding")) {
    m.gzip = containsNoCase(value, "gzip") || containsNoCase(value, "deflate");
    return;
  }
  if (&side != &req_) return;
  if (equalsNoCase(field, "authorization")) {
    if (value.size() > 6 && equalsNoCase(value.substr(0, 6), "basic ")) basicUser(trim(value.substr(6)), m.user);
  } else if (equalsNoCase(field, "x-opaque-id")) {
    m.app.assign(value.substr(0, kMaxName));
    m.opaqueId = true;
  } else if (equalsNoCase(field, "user-agent")) {
    if (!m.opaqueId) m.app.assign(product(value));
  }
}

int EsHttpExchangeDecoder::onHeadersComplete(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  if (side.inValue) self->header(side);
  side.inValue = false;
  if (&side == &self->req_) {
    side.msg.method = p->method;
    reserveBody(side.msg, p->content_length);
    return 0;
  }
  self->status_ = p->status_code;
  if (self->pending_.empty()) return 0;
  const Message& req = self->pending_.front();
  // The body is read for the hit total of a search and the error type of a failure only.
  side.msg.skipBody = self->status_ < 400 && req.target.find("_search") == std::string::npos;
  // The answer to HEAD has headers only, whatever its Content-Length says.
  if (req.method == HTTP_HEAD && self->status_ >= 200) return 1;
  if (!side.msg.skipBody) reserveBody(side.msg, p->content_length);
  return 0;
}

void EsHttpExchangeDecoder::reserveBody(Message& m, uint64_t contentLength) {
  if (contentLength == 0) return;
  // A stated length sizes the buffer once, with room for the JSON parser's padding behind it.
  const bool known = contentLength != ULLONG_MAX;
  const size_t need = known ? std::min<uint64_t>(contentLength, kMaxKeptBody) + simdjson::SIMDJSON_PADDING : 0;
  bodyPool().take(m.body, need);
  m.body.reserve(need);
}

int EsHttpExchangeDecoder::onBody(http_parser* p, const char* at, size_t n) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Message& m = p == &self->req_.parser ? self->req_.msg : self->rsp_.msg;
  if (m.skip || m.cut || m.skipBody) return 0;
  if (m.body.size() + n > kMaxKeptBody) {
    m.cut = true;
    n = kMaxKeptBody - m.body.size();
  }
  m.body.append(at, n);
  return 0;
}

int EsHttpExchangeDecoder::onMessageComplete(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  if (p == &self->req_.parser) {
    self->req_.inMessage = false;
    self->requestDone();
  } else {
    self->rsp_.inMessage = false;
    self->responseDone();
  }
  return 0;
}

void EsHttpExchangeDecoder::pushPending(Message&& m) {
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending_.push_back(std::move(m));
}

void EsHttpExchangeDecoder::requestDone() {
  pushPending(std::exchange(req_.msg, std::move(spare_)));
}

void EsHttpExchangeDecoder::responseDone() {
  if (status_ >= 100 && status_ < 200) return;  // "100 Continue" and the like: the answer follows
  if (pending_.empty()) {
    // Answered before the request was complete (or its request was never seen): no pair.
    if (req_.inMessage) req_.msg.skip = true;
    return;
  }
  spare_ = std::move(pending_.front());
  pending_.erase(pending_.begin());
  if (!spare_.skip && !rsp_.msg.skip && emit_) emit_(build(spare_, rsp_.msg, status_, now_));
  bodyPool().give(spare_.body, kRetainedBody);
  bodyPool().give(rsp_.msg.body, kRetainedBody);
}

bool EsHttpExchangeDecoder::decodeBody(Message& m) {
  if (!m.gzip || m.body.empty()) return true;
  std::string plain;
  bool cut = false;
  if (!inflateBody(m.body, plain, kMaxKeptBody, cut)) {
    m.body.clear();
    return false;
  }
  m.body = std::move(plain);
  m.cut = m.cut || cut;
  return true;
}

EsHttpEventRecord EsHttpExchangeDecoder::build(Message& req, Message& rsp, int status, capture::Timestamp end) {
  EsHttpEventRecord r;
  bool readable = decodeBody(req);
  std::string_view method = http_method_str(static_cast<http_method>(req.method));
  eshttp::Endpoint ep = eshttp::ClassifyEndpoint(method, req.target);
  r.action = ep.action;
  r.verb.reserve(method.size() + 1 + ep.kind.size());
  r.verb.append(method).append(" ").append(ep.kind);
  std::string& digestText = digestScratch();
  digestText.clear();
  eshttp::BoundedText digest(digestText, static_cast<size_t>(settings_.maxDigestLength));
  eshttp::DigestTarget(method, req.target, ep, digest);
  r.database = ep.index;
  r.origin = origin_;
  r.user = req.user;
  r.applicationName = req.app;
  if (!req.body.empty() || !readable) {
    digest.append(' ');
    if (readable) {
      eshttp::PadForJson(req.body);
      eshttp::DigestJsonBody(req.body, digest);
    } else {
      digest.append('?');
    }
  }
  r.digestIsTruncated = digest.truncated();
  r.digest = digestText;
  r.queryId = telemetry::QueryIdOfText(r.digest);

  if (settings_.maxTextLength > 0) {
    r.text.reserve(std::min<size_t>(static_cast<size_t>(settings_.maxTextLength),
                                    method.size() + 1 + req.target.size() + 1 + req.body.size()));
    r.text.append(method).append(" ").append(req.target);
    if (!req.body.empty()) {
      r.text.append("\n").append(std::string_view(req.body).substr(0, static_cast<size_t>(settings_.maxTextLength)));
    }
    cutText(r.text, static_cast<size_t>(settings_.maxTextLength));
  } else {
    r.textEmptyReason = "query text longer than the sample length limit";
  }

  r.timestamp = req.ts;
  r.duration = end - req.ts;
  decodeBody(rsp);
  eshttp::ResponseFacts facts;
  if (!rsp.cut && !rsp.body.empty()) {
    eshttp::PadForJson(rsp.body);
    facts = eshttp::ReadResponseBody(rsp.body);
  }
  if (status >= 400) r.error = facts.errorType.empty() ? std::to_string(status)
                                                       : std::to_string(status) + " " + facts.errorType;
  r.sentRows = facts.hits;
  return r;
}

EsHttpConnectionState::EsHttpConnectionState(std::shared_ptr<QueryEventChan> events, EsHttpSettings settings)
    : events_(std::move(events)), decoder_(settings, [this](EsHttpEventRecord&& r) {
        if (events_) events_->send(std::make_shared<const EsHttpEvent>(std::move(r)));
      }) {}

bool EsHttpConnectionState::feed(bool request, capture::Timestamp ts, tcp::TcpReader& reader) {
  // The packets' own bytes, one packet at a time; together they are one offer.
  bool sameOffer = false;
  for (auto bytes = reader.ReadSpan(); !bytes.empty(); bytes = reader.ReadSpan(), sameOffer = true) {
    if (!(request ? decoder_.Request(ts, bytes, sameOffer) : decoder_.Response(ts, bytes, sameOffer))) return false;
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

tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<QueryEventChan> events, bool queryEvents,
                                                     EsHttpSettings settings) {
  if (!queryEvents) return NewEsConnectionStateFactory(std::move(events));
  return [events = std::move(events), settings]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    return std::make_unique<EsHttpConnectionState>(events, settings);
  };
}

}  // namespace qz::proto
