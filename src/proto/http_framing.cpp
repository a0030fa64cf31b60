// The HTTP/1 framing of the exchange decoder: following each direction by sequence number, the
// parser's callbacks, bodies and their memory, pairing answers with requests.
#include <zlib.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string_view>
#include <utility>

#include "proto/es_http_exchange.h"

namespace qz::proto {
namespace {

constexpr size_t kMaxTarget = 8192;
constexpr size_t kMaxField = 64;
constexpr size_t kMaxValue = 8192;

void appendBounded(std::string& s, const char* at, size_t n, size_t limit) {
  if (s.size() < limit) s.append(at, std::min(n, limit - s.size()));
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

std::atomic<uint64_t> skippedExchanges{0};
std::atomic<uint64_t> resyncs{0};
std::atomic<int64_t> messageMemory{0};

void countSkipped() { skippedExchanges.fetch_add(1, std::memory_order_relaxed); }

// Whether `a` is not after `b` in sequence space (modulo 2^32).
bool seqNotAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Whether a segment's bytes open a message: "METHOD " for a request, "HTTP/1." for a response.
bool opensMessage(bool request, std::span<const uint8_t> d) {
  if (!request) return d.size() >= 7 && std::string_view(reinterpret_cast<const char*>(d.data()), 7) == "HTTP/1.";
  size_t n = 0;
  while (n < d.size() && n < 12 && d[n] >= 'A' && d[n] <= 'Z') ++n;
  return n >= 3 && n < d.size() && d[n] == ' ';
}

// Stands in for the bytes of a gap that is stepped over inside a body.
constexpr size_t kFillerSize = 16384;
const char* filler() {
  static const std::string f(kFillerSize, ' ');
  return f.data();
}

}  // namespace

EsDecoderCounts EsDecoderTotals() {
  return {skippedExchanges.load(std::memory_order_relaxed), resyncs.load(std::memory_order_relaxed)};
}

bool MessageCharge::growTo(size_t bytes) {
  if (bytes <= bytes_) return true;
  const auto more = static_cast<int64_t>(bytes - bytes_);
  int64_t used = messageMemory.load(std::memory_order_relaxed);
  do {
    if (used + more > EsHttpExchangeDecoder::kMessageMemory) return false;
  } while (!messageMemory.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  bytes_ = bytes;
  return true;
}

void MessageCharge::release() {
  if (bytes_ == 0) return;
  messageMemory.fetch_sub(static_cast<int64_t>(bytes_), std::memory_order_relaxed);
  bytes_ = 0;
}

int64_t MessageCharge::InUse() { return messageMemory.load(std::memory_order_relaxed); }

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
    x.on_chunk_header = onChunkHeader;
    x.on_chunk_complete = onChunkComplete;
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

EsHttpExchangeDecoder::~EsHttpExchangeDecoder() = default;

void EsHttpExchangeDecoder::recycle(Message& m) {
  bodyPool().give(m.body, kRetainedBody);
  m.charge.release();
}

void EsHttpExchangeDecoder::restart(Side& side) {
  http_parser_init(&side.parser, &side == &req_ ? HTTP_REQUEST : HTTP_RESPONSE);
  side.parser.data = this;
  side.inMessage = side.inBody = side.inChunk = side.hunting = false;
  side.inValue = false;
  side.field.clear();
  side.value.clear();
  recycle(side.msg);
}

bool EsHttpExchangeDecoder::Request(const EsSegment& segment) {
  if (!sawData_ && !segment.data.empty()) {
    sawData_ = true;
    if (segment.data[0] == 0x16) return false;  // a TLS handshake record: nothing here is readable
  }
  return feed(req_, segment);
}

bool EsHttpExchangeDecoder::Response(const EsSegment& segment) { return feed(rsp_, segment); }

bool EsHttpExchangeDecoder::feed(Side& side, const EsSegment& segment) {
  // A segment held back for the one that was missing goes first once the other direction speaks.
  Side& other = &side == &req_ ? rsp_ : req_;
  if (other.held && !release(other)) return false;
  if (segment.data.empty()) return true;
  // What a segment acknowledges is where the other direction stood: its first message is expected
  // there, so that even the loss of a connection's first answer shows as a gap.
  if (!other.seqKnown) {
    other.seqKnown = true;
    other.nextSeq = segment.ack;
  }
  // A segment that comes before the one it follows (reordered on the way) waits for it, one
  // segment long, unless the gap can be stepped over at once: the next segment of this direction
  // either fills the gap or shows it is a loss.
  if (side.held && segment.seq != side.nextSeq && !release(side)) return false;
  const auto ahead = static_cast<int32_t>(segment.seq - side.nextSeq);
  if (side.seqKnown && !side.held && ahead > 0 && !canBridge(side, static_cast<uint32_t>(ahead))) {
    side.held = true;
    side.heldData.assign(reinterpret_cast<const char*>(segment.data.data()), segment.data.size());
    side.heldSegment = segment;
    return true;
  }
  if (!take(side, segment)) return false;
  return !side.held || release(side);
}

bool EsHttpExchangeDecoder::release(Side& side) {
  side.held = false;
  EsSegment segment = side.heldSegment;
  segment.data = {reinterpret_cast<const uint8_t*>(side.heldData.data()), side.heldData.size()};
  const bool ok = take(side, segment);
  std::string().swap(side.heldData);  // reordering is rare: no connection keeps a segment's room
  return ok;
}

bool EsHttpExchangeDecoder::take(Side& side, const EsSegment& segment) {
  std::span<const uint8_t> data = segment.data;
  if (data.empty()) return true;
  uint32_t seq = segment.seq;
  bool atStart = true;  // the bytes begin where the segment begins
  now_ = segment.ts;
  feedAck_ = segment.ack;
  if (side.seqKnown) {
    const auto ahead = static_cast<int32_t>(seq - side.nextSeq);
    if (ahead < 0) {
      // Bytes seen before (a retransmission, a keep-alive probe): only what is new goes on.
      const uint32_t seen = side.nextSeq - seq;
      if (seen >= data.size()) return true;
      data = data.subspan(seen);
      seq = side.nextSeq;
      atStart = false;
    } else if (ahead > 0) {
      // Lost bytes: stepped over inside a body, else the message they belonged to is lost.
      feedEnd_ = seq;
      if (!bridge(side, static_cast<uint32_t>(ahead))) {
        if (side.inMessage) {
          lose(side);
        } else if (!side.hunting) {
          // Whole messages may be gone: what comes next is paired by acknowledgment.
          suspect_ = true;
          side.hunting = true;
        }
      }
    }
  }
  side.seqKnown = true;
  side.nextSeq = seq + static_cast<uint32_t>(data.size());
  feedEnd_ = side.nextSeq;
  if (side.hunting) {
    if (!atStart || !opensMessage(&side == &req_, data)) {
      hunt(side);
      return true;
    }
    restart(side);
    if (&side == &req_) lostRequest_ = false;
  }
  return execute(side, reinterpret_cast<const char*>(data.data()), data.size());
}

bool EsHttpExchangeDecoder::insideBody(const Side& side, size_t n) {
  const http_parser& p = side.parser;
  return side.inBody && !(p.flags & F_CHUNKED) && !p.uses_transfer_encoding && !p.upgrade &&
         p.content_length != ULLONG_MAX && n < p.content_length && HTTP_PARSER_ERRNO(&p) == HPE_OK;
}

bool EsHttpExchangeDecoder::execute(Side& side, const char* at, size_t n) {
  if (insideBody(side, n)) {
    // All the parser does with bytes inside a body of stated length: it counts them down and hands
    // them on as body. Most segments of a large message are such bytes, and skip its state machine.
    side.parser.content_length -= n;
    onBody(&side.parser, at, n);
    return true;
  }
  http_parser_execute(&side.parser, &settings(), at, n);
  if (side.parser.upgrade) return false;  // another protocol follows
  if (HTTP_PARSER_ERRNO(&side.parser) != HPE_OK) lose(side);
  return true;
}

bool EsHttpExchangeDecoder::canBridge(const Side& side, uint32_t gap) {
  if (side.hunting || !side.inMessage || !side.inBody) return false;
  const uint64_t left = side.parser.content_length;
  if (side.parser.flags & F_CHUNKED) return side.inChunk && gap <= left;
  return left == ULLONG_MAX ? gap <= kMaxBridgedGap : gap <= left;
}

bool EsHttpExchangeDecoder::bridge(Side& side, uint32_t gap) {
  if (!canBridge(side, gap)) return false;
  // The parser counts the missing bytes as body: the message stays in step, its body is cut.
  side.msg.cut = true;
  for (uint32_t done = 0; done < gap;) {
    const size_t n = std::min<size_t>(kFillerSize, gap - done);
    http_parser_execute(&side.parser, &settings(), filler(), n);
    if (HTTP_PARSER_ERRNO(&side.parser) != HPE_OK) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

void EsHttpExchangeDecoder::lose(Side& side) {
  resyncs.fetch_add(1, std::memory_order_relaxed);
  suspect_ = true;
  if (&side == &req_) {
    // The lost request (or bytes that are not HTTP) may still be answered: a stand-in waits for
    // that answer, so that it does not pair with a later request. A request answered early was
    // counted with its answer.
    if (!(side.inMessage && side.msg.answered)) {
      Message lost;
      lost.skip = true;
      lost.end = feedEnd_;
      pushPending(std::move(lost));
      lostRequest_ = true;
    }
  } else {
    dropAnswering();
  }
  restart(side);
  side.hunting = true;
}

void EsHttpExchangeDecoder::hunt(Side& side) {
  if (&side != &req_) return;
  // Request bytes while hunting belong to a request that is skipped: its stand-in covers them.
  if (!lostRequest_ || pending_.empty()) {
    Message lost;
    lost.skip = true;
    pushPending(std::move(lost));
    lostRequest_ = true;
  }
  pending_.back().end = feedEnd_;
}

void EsHttpExchangeDecoder::RequestIncomplete() {
  if (req_.held) release(req_);
  if (req_.inMessage) lose(req_);
}

void EsHttpExchangeDecoder::ResponseIncomplete() {
  if (rsp_.held) release(rsp_);
  if (rsp_.hunting || !rsp_.inMessage) return;
  // A response that runs to the end of the connection is complete now; any other is lost.
  http_parser_execute(&rsp_.parser, &settings(), nullptr, 0);
  if (rsp_.inMessage) lose(rsp_);
}

void EsHttpExchangeDecoder::Clear() {
  for (Side* side : {&req_, &rsp_})
    if (side->held) release(*side);
  if (rsp_.inMessage && !rsp_.hunting) http_parser_execute(&rsp_.parser, &settings(), nullptr, 0);
  dropAnswering();
  for (size_t i = 0; i < pending_.size(); ++i) countSkipped();
  pending_.clear();
  restart(req_);
  restart(rsp_);
  req_.seqKnown = rsp_.seqKnown = false;
  sawData_ = suspect_ = lostRequest_ = false;
}

int EsHttpExchangeDecoder::onMessageBegin(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  side.inMessage = true;
  side.inBody = side.inChunk = false;
  Message& m = side.msg;
  m.target.clear();
  m.user.clear();
  m.app.clear();
  self->recycle(m);
  m.ts = self->now_;
  m.ack = self->feedAck_;
  m.end = 0;
  m.method = 0;
  m.gzip = m.opaqueId = m.skip = m.cut = m.skipBody = m.answered = false;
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

void EsHttpExchangeDecoder::answer(Side& side) {
  dropAnswering();
  // In step, answers come in the order of the requests, each acknowledging all of its request.
  // After a loss, the request whose end the answer acknowledges exactly is the one answered, and
  // those before it were answered unseen.
  const uint32_t ack = side.msg.ack;
  size_t pick = pending_.size();
  if (suspect_) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].end == ack) {
        pick = i;
        suspect_ = false;
        break;
      }
    }
  }
  if (pick == pending_.size() && !pending_.empty() && seqNotAfter(pending_.front().end, ack)) pick = 0;
  if (pick == pending_.size()) {
    // Answered before the request was complete (or its request was never seen): no pair.
    if (pending_.empty() && req_.inMessage) req_.msg.answered = true;
    return;
  }
  for (size_t i = 0; i < pick; ++i) countSkipped();
  answering_ = std::move(pending_[pick]);
  hasAnswering_ = true;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pick) + 1);
  lostRequest_ = false;
}

void EsHttpExchangeDecoder::dropAnswering() {
  if (!hasAnswering_) return;
  countSkipped();
  hasAnswering_ = false;
  recycle(answering_);
}

int EsHttpExchangeDecoder::onHeadersComplete(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  if (side.inValue) self->header(side);
  side.inValue = false;
  side.inBody = true;
  if (&side == &self->req_) {
    side.msg.method = p->method;
    // A request without a stated length or chunks has no body.
    if (p->content_length != ULLONG_MAX || (p->flags & F_CHUNKED)) self->reserveBody(side.msg, p->content_length, kMaxKeptBody);
    return 0;
  }
  self->status_ = p->status_code;
  if (self->status_ >= 100 && self->status_ < 200) return 0;  // "100 Continue" and the like
  self->answer(side);
  if (!self->hasAnswering_ || self->answering_.skip) {
    side.msg.skipBody = true;
    return 0;
  }
  const Message& req = self->answering_;
  // The body is read for the hit total of a search and the error type of a failure only.
  side.msg.skipBody = self->status_ < 400 && req.target.find("_search") == std::string::npos;
  // The answer to HEAD has headers only, whatever its Content-Length says.
  if (req.method == HTTP_HEAD && self->status_ >= 200) return 1;
  if (!side.msg.skipBody) self->reserveBody(side.msg, p->content_length, kKeptAnswer);
  return 0;
}

void EsHttpExchangeDecoder::reserveBody(Message& m, uint64_t contentLength, size_t limit) {
  if (contentLength == 0) return;
  // A stated length sizes the buffer once, with room for the JSON parser's padding behind it.
  const bool known = contentLength != ULLONG_MAX;
  const size_t need = known ? std::min<uint64_t>(contentLength, limit) + simdjson::SIMDJSON_PADDING : 0;
  bodyPool().take(m.body, need);
  if (!m.charge.growTo(std::max(need, m.body.capacity()))) {
    recycle(m);  // no room now: the body is kept as far as the budget allows it to grow
    return;
  }
  m.body.reserve(need);
}

int EsHttpExchangeDecoder::onBody(http_parser* p, const char* at, size_t n) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  const bool request = p == &self->req_.parser;
  Message& m = request ? self->req_.msg : self->rsp_.msg;
  if (m.skip || m.cut || m.skipBody) return 0;
  const size_t limit = request ? kMaxKeptBody : kKeptAnswer;
  if (m.body.size() + n > limit) {
    m.cut = true;
    n = limit - m.body.size();
  }
  const size_t need = m.body.size() + n + simdjson::SIMDJSON_PADDING;
  if (need > m.body.capacity()) {
    const size_t want = std::max(need, std::min(limit + simdjson::SIMDJSON_PADDING, 2 * m.body.capacity()));
    if (!m.charge.growTo(want)) {
      m.cut = true;
      return 0;
    }
    m.body.reserve(want);
  }
  m.body.append(at, n);
  return 0;
}

int EsHttpExchangeDecoder::onChunkHeader(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  (p == &self->req_.parser ? self->req_ : self->rsp_).inChunk = p->content_length > 0;
  return 0;
}

int EsHttpExchangeDecoder::onChunkComplete(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  (p == &self->req_.parser ? self->req_ : self->rsp_).inChunk = false;
  return 0;
}

int EsHttpExchangeDecoder::onMessageComplete(http_parser* p) {
  auto* self = static_cast<EsHttpExchangeDecoder*>(p->data);
  Side& side = p == &self->req_.parser ? self->req_ : self->rsp_;
  side.inMessage = side.inBody = side.inChunk = false;
  if (&side == &self->req_) {
    self->requestDone();
  } else {
    self->responseDone();
  }
  return 0;
}

void EsHttpExchangeDecoder::pushPending(Message&& m) {
  if (pending_.size() >= kMaxPending) {
    countSkipped();
    pending_.erase(pending_.begin());
  }
  // A waiting request's heads count against the budget too; without room it waits as a stand-in
  // that gives no event.
  if (!m.skip && !m.charge.growTo(m.charge.bytes() + m.target.capacity() + m.user.capacity() + m.app.capacity())) {
    m.skip = true;
    recycle(m);
  }
  pending_.push_back(std::move(m));
}

void EsHttpExchangeDecoder::requestDone() {
  Message& m = req_.msg;
  if (m.answered) {  // its answer came first and was counted then
    recycle(m);
    return;
  }
  m.end = feedEnd_;
  pushPending(std::exchange(req_.msg, std::move(spare_)));
}

void EsHttpExchangeDecoder::responseDone() {
  if (status_ >= 100 && status_ < 200) return;  // the answer follows
  if (hasAnswering_ && !answering_.skip) {
    if (emit_) emit_(build(answering_, rsp_.msg, status_, now_));
  } else {
    countSkipped();
  }
  hasAnswering_ = false;
  recycle(answering_);
  recycle(rsp_.msg);
  spare_ = std::move(answering_);
}

bool EsHttpExchangeDecoder::decodeBody(Message& m, size_t limit) {
  if (!m.gzip || m.body.empty()) return true;
  std::string plain;
  bool cut = false;
  if (!inflateBody(m.body, plain, limit, cut)) {
    m.body.clear();
    return false;
  }
  m.body = std::move(plain);
  m.cut = m.cut || cut;
  return true;
}

}  // namespace qz::proto
