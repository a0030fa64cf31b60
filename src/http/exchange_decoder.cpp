#include "http/exchange_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fields.h"

namespace qz::http {
namespace {

constexpr size_t kMaxTarget = 8192;
constexpr size_t kMaxField = 64;
constexpr size_t kMaxValue = 8192;
// What the decoder itself reads of a message's head fields.
constexpr std::string_view kContentEncoding = "content-encoding";
constexpr FieldSet kOwnFields{kContentEncoding};

void appendBounded(std::string& s, const char* at, size_t n, size_t limit) {
  if (s.size() < limit) s.append(at, std::min(n, limit - s.size()));
}

// A short body without padding is held in the string object itself, with no buffer to pool.
const size_t kInlineBody = std::string().capacity();

// Body buffers are held only while their message is read and its exchange delivered, and then go
// back to the thread's pool for the next message of any connection: idle connections hold none,
// and a new connection's bodies land in memory already in use rather than in fresh pages.
class BodyPool {
 public:
  static constexpr size_t kMaxFree = 32;

  // A free buffer for `body`: the smallest that holds `need` bytes, else the largest.
  void take(std::string& body, size_t need) {
    if (body.capacity() > kInlineBody || free_.empty()) return;
    size_t best = 0;
    for (size_t i = 1; i < free_.size(); ++i) {
      size_t have = free_[i].capacity(), bestHave = free_[best].capacity();
      if (bestHave < need ? have > bestHave : have >= need && have < bestHave) best = i;
    }
    body = std::move(free_[best]);
    free_[best] = std::move(free_.back());
    free_.pop_back();
  }
  // Empties `body`, which holds a buffer; the buffer is kept for reuse unless it grew unusually
  // large.
  void give(std::string& body, size_t retained) {
    std::string buffer = std::move(body);
    body = std::string();
    if (buffer.capacity() > retained || free_.size() >= kMaxFree) return;
    buffer.clear();
    free_.push_back(std::move(buffer));
  }

 private:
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

std::atomic<int64_t> messageMemory{0};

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

// Room for `want` bytes in `m`'s body, charged for all the buffer holds; false, changing nothing,
// when the budget does not allow it. A buffer that must grow is made the next power of two large,
// up to `most`, so that pooled buffers fit the next bodies, and exactly that large: the string's
// own reserve may double it, past what was charged.
bool growBody(Message& m, size_t want, size_t most) {
  if (want <= m.body.capacity()) return m.charge.growTo(m.body.capacity());
  want = std::max(want, std::min(std::bit_ceil(want), most));
  if (!m.charge.growTo(want)) return false;
  std::string room;
  room.reserve(want);
  room.append(m.body);
  m.body = std::move(room);
  return true;
}

}  // namespace

bool MessageCharge::growTo(size_t bytes) {
  if (bytes <= bytes_) return true;
  const auto more = static_cast<int64_t>(bytes - bytes_);
  int64_t used = messageMemory.load(std::memory_order_relaxed);
  do {
    if (used + more > kBudget) return false;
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

// The two parsers of one connection and the requests waiting for their responses.
struct ExchangeDecoder::Impl {
  // Connections come and go nearly as often as exchanges, and the state is large (too large for
  // the allocator's per-thread caches): a connection's state is kept per thread, emptied, for the
  // next connection, with the buffers its messages grew.
  static std::unique_ptr<Impl> Make(ExchangeConsumer& consumer, Limits limits, Tally& tally);
  static void Keep(std::unique_ptr<Impl> impl);
  static constexpr size_t kMaxKept = 64;
  struct KeptStates {
    std::vector<std::unique_ptr<Impl>> impls;
    ~KeptStates() { keptGone = true; }
  };
  static std::vector<std::unique_ptr<Impl>>& Kept() {
    thread_local KeptStates kept;
    return kept.impls;
  }
  // Set when the thread's kept states have gone with the thread's other objects: a decoder that
  // outlives them (one held by an object of static duration) is freed like any other object.
  static inline thread_local bool keptGone = false;

  // One direction: its parser and the message it reads, which the parser's events fill in.
  struct Side final : MessageHandler {
    Side(Impl& impl, Parser::Type type, Message* message)
        : self(impl), parser(type, kMaxField, kMaxValue), msg(message) {}
    bool request() const { return &self.req_ == this; }
    void OnMessageBegin() override;
    void OnTarget(std::string_view piece) override;
    void OnField(std::string_view name, std::string_view value) override;
    bool OnHeadComplete() override;
    void OnBody(std::string_view piece) override;
    void OnMessageComplete() override;

    Impl& self;
    Parser parser;
    bool inMessage = false;
    bool inBody = false;   // head done: the parser counts the body down
    bool hunting = false;  // lost step: waits for a segment that starts a message
    bool seqKnown = false;
    uint32_t nextSeq = 0;  // sequence number just past the bytes seen
    bool held = false;     // a segment that came early waits in heldData
    std::string heldData;
    Segment heldSegment;
    Message* msg;  // the message being read
  };
  // Requests move from the reading to the waiting to the answered by their pointers, and a
  // finished one is kept for its buffers: a Message is too large to move three times an exchange.
  using Slot = std::unique_ptr<Message>;
  static constexpr size_t kMaxSpares = 2;

  Impl() : request_(std::make_unique<Message>()) {
    req_.msg = request_.get();
    restart(req_);
    restart(rsp_);
    rsp_.parser.SetFields(&kOwnFields);
  }
  // Back to the state of a new connection, holding nothing against the budget.
  void reset();
  void blank(Message& m);

  bool Request(const Segment& segment);
  bool Response(const Segment& segment);
  void RequestIncomplete();
  void ResponseIncomplete();
  void Clear();

  bool feed(Side& side, const Segment& segment);
  bool take(Side& side, const Segment& segment);
  bool release(Side& side);
  bool execute(Side& side, const char* at, size_t n);
  static bool canBridge(const Side& side, uint32_t gap);
  bool bridge(Side& side, uint32_t gap);
  void lose(Side& side);
  void hunt(Side& side);
  void restart(Side& side);
  void header(Side& side, std::string_view field, std::string_view value);
  void answer(Side& side);
  void requestDone();
  void responseDone();
  void pushPending(Slot m);
  Slot spare();
  Slot standIn();
  void giveBack(Slot m);
  void dropAnswering();
  void recycle(Message& m);
  void reserveBody(Message& m, uint64_t contentLength, size_t limit);
  bool decodeBody(Message& m, size_t limit);
  void countSkipped() { tally_->skipped.fetch_add(1, std::memory_order_relaxed); }

  ExchangeConsumer* consumer_ = nullptr;
  FieldSet requestFields_;  // the consumer's and the decoder's own
  Limits limits_;
  Tally* tally_ = nullptr;
  Slot request_;      // the request being read
  Message response_;  // the response being read
  Side req_{*this, Parser::Type::kRequest, nullptr}, rsp_{*this, Parser::Type::kResponse, &response_};
  Timestamp now_{};
  uint32_t feedAck_ = 0;  // acknowledgment of the segment being parsed
  uint32_t feedEnd_ = 0;  // sequence number just past the bytes being parsed
  bool sawData_ = false;
  // Nothing was fed since the last Clear or reset: a connection is cleared at each of its turns
  // (start, end, teardown), mostly with nothing left to clear.
  bool cleared_ = true;
  int status_ = 0;
  bool suspect_ = false;       // a message was lost: pair the next answer by acknowledgment
  bool lostRequest_ = false;   // pending_.back() stands for a request being skipped while hunting
  std::vector<Slot> pending_;  // oldest first; rarely more than one
  Slot answering_;             // the request the response in progress answers, if any
  std::vector<Slot> spares_;   // finished requests, whose buffers the next ones reuse
};

std::unique_ptr<ExchangeDecoder::Impl> ExchangeDecoder::Impl::Make(ExchangeConsumer& consumer, Limits limits,
                                                                   Tally& tally) {
  auto& kept = Kept();
  std::unique_ptr<Impl> impl;
  if (kept.empty()) {
    impl = std::make_unique<Impl>();
  } else {
    impl = std::move(kept.back());
    kept.pop_back();
  }
  impl->consumer_ = &consumer;
  impl->limits_ = limits;
  impl->tally_ = &tally;
  const FieldSet* wanted = consumer.RequestFields();
  if (wanted != nullptr) {
    impl->requestFields_ = *wanted;
    impl->requestFields_.add(kContentEncoding);
  }
  impl->req_.parser.SetFields(wanted != nullptr ? &impl->requestFields_ : nullptr);
  return impl;
}

void ExchangeDecoder::Impl::Keep(std::unique_ptr<Impl> impl) {
  if (keptGone) return;
  impl->reset();
  auto& kept = Kept();
  if (kept.size() < kMaxKept) kept.push_back(std::move(impl));
}

void ExchangeDecoder::Impl::reset() {
  for (Side* side : {&req_, &rsp_}) {
    // A cleared decoder's parsers stand at a stream's start already: most connections are cleared
    // as they end.
    if (!cleared_) restart(*side);
    blank(*side->msg);
    side->seqKnown = side->held = false;
    side->nextSeq = 0;
    std::string().swap(side->heldData);
    side->heldSegment = {};
  }
  for (Slot& m : pending_) giveBack(std::move(m));
  pending_.clear();
  if (answering_) giveBack(std::move(answering_));
  for (Slot& m : spares_) blank(*m);
  sawData_ = suspect_ = lostRequest_ = false;
  now_ = {};
  feedAck_ = feedEnd_ = 0;
  status_ = 0;
  consumer_ = nullptr;
  tally_ = nullptr;
  cleared_ = true;
}

void ExchangeDecoder::Impl::blank(Message& m) {
  m.target.clear();
  m.user.clear();
  m.app.clear();
  recycle(m);
  m.ts = {};
  m.method = 0;
  m.end = m.ack = 0;
  m.gzip = m.appSure = m.skip = m.cut = m.skipBody = m.answered = false;
}

void ExchangeDecoder::Impl::recycle(Message& m) {
  // Messages are recycled at every start and end, of a connection as of a message, and most hold
  // no buffer by then: those do not reach for the thread's pool.
  if (m.body.capacity() > kInlineBody) bodyPool().give(m.body, kRetainedBody);
  else m.body.clear();
  m.charge.release();
}

void ExchangeDecoder::Impl::restart(Side& side) {
  side.parser.Reset();
  side.inMessage = side.inBody = side.hunting = false;
  recycle(*side.msg);
}

bool ExchangeDecoder::Impl::Request(const Segment& segment) {
  if (!sawData_ && !segment.data.empty()) {
    sawData_ = true;
    if (segment.data[0] == 0x16) return false;  // a TLS handshake record: nothing here is readable
  }
  return feed(req_, segment);
}

bool ExchangeDecoder::Impl::Response(const Segment& segment) { return feed(rsp_, segment); }

bool ExchangeDecoder::Impl::feed(Side& side, const Segment& segment) {
  cleared_ = false;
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

bool ExchangeDecoder::Impl::release(Side& side) {
  side.held = false;
  Segment segment = side.heldSegment;
  segment.data = {reinterpret_cast<const uint8_t*>(side.heldData.data()), side.heldData.size()};
  const bool ok = take(side, segment);
  std::string().swap(side.heldData);  // reordering is rare: no connection keeps a segment's room
  return ok;
}

bool ExchangeDecoder::Impl::take(Side& side, const Segment& segment) {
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
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (side.inBody && bytes.size() < side.parser.bodyAhead() && !side.parser.upgrade()) {
    // A segment inside a body, as most of a long answer's are, is body whole: the parser only
    // counts it.
    side.parser.BodyTaken(bytes.size());
    side.OnBody(bytes);
    return true;
  }
  return execute(side, bytes.data(), bytes.size());
}

bool ExchangeDecoder::Impl::execute(Side& side, const char* at, size_t n) {
  side.parser.Execute(side, at, n);
  if (side.parser.upgrade()) return false;  // another protocol follows
  if (side.parser.failed()) lose(side);
  return true;
}

bool ExchangeDecoder::Impl::canBridge(const Side& side, uint32_t gap) {
  if (side.hunting || !side.inMessage || !side.inBody) return false;
  const uint64_t ahead = side.parser.bodyAhead();
  return ahead == Parser::kNoLength ? gap <= kMaxBridgedGap : gap <= ahead;
}

bool ExchangeDecoder::Impl::bridge(Side& side, uint32_t gap) {
  if (!canBridge(side, gap)) return false;
  // The parser counts the missing bytes as body: the message stays in step, its body is cut.
  side.msg->cut = true;
  for (uint32_t done = 0; done < gap;) {
    const size_t n = std::min<size_t>(kFillerSize, gap - done);
    side.parser.Execute(side, filler(), n);
    if (side.parser.failed()) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

void ExchangeDecoder::Impl::lose(Side& side) {
  tally_->resyncs.fetch_add(1, std::memory_order_relaxed);
  suspect_ = true;
  if (&side == &req_) {
    // The lost request (or bytes that are not HTTP) may still be answered: a stand-in waits for
    // that answer, so that it does not pair with a later request. A request answered early was
    // counted with its answer.
    if (!(side.inMessage && side.msg->answered)) {
      Slot lost = standIn();
      lost->end = feedEnd_;
      pushPending(std::move(lost));
      lostRequest_ = true;
    }
  } else {
    dropAnswering();
  }
  restart(side);
  side.hunting = true;
}

void ExchangeDecoder::Impl::hunt(Side& side) {
  if (&side != &req_) return;
  // Request bytes while hunting belong to a request that is skipped: its stand-in covers them.
  if (!lostRequest_ || pending_.empty()) {
    pushPending(standIn());
    lostRequest_ = true;
  }
  pending_.back()->end = feedEnd_;
}

void ExchangeDecoder::Impl::RequestIncomplete() {
  if (req_.held) release(req_);
  if (req_.inMessage) lose(req_);
}

void ExchangeDecoder::Impl::ResponseIncomplete() {
  if (rsp_.held) release(rsp_);
  if (rsp_.hunting || !rsp_.inMessage) return;
  // A response that runs to the end of the connection is complete now; any other is lost.
  rsp_.parser.Finish(rsp_);
  if (rsp_.inMessage) lose(rsp_);
}

void ExchangeDecoder::Impl::Clear() {
  if (cleared_) return;
  cleared_ = true;
  for (Side* side : {&req_, &rsp_})
    if (side->held) release(*side);
  if (rsp_.inMessage && !rsp_.hunting) rsp_.parser.Finish(rsp_);
  dropAnswering();
  for (Slot& m : pending_) {
    countSkipped();
    giveBack(std::move(m));
  }
  pending_.clear();
  restart(req_);
  restart(rsp_);
  req_.seqKnown = rsp_.seqKnown = false;
  sawData_ = suspect_ = lostRequest_ = false;
}

void ExchangeDecoder::Impl::Side::OnMessageBegin() {
  inMessage = true;
  inBody = false;
  self.blank(*msg);
  msg->ts = self.now_;
  msg->ack = self.feedAck_;
}

void ExchangeDecoder::Impl::Side::OnTarget(std::string_view piece) {
  appendBounded(msg->target, piece.data(), piece.size(), kMaxTarget);
}

void ExchangeDecoder::Impl::Side::OnField(std::string_view name, std::string_view value) {
  self.header(*this, name, TrimSpace(value));
}

void ExchangeDecoder::Impl::header(Side& side, std::string_view field, std::string_view value) {
  Message& m = *side.msg;
  if (EqualsNoCase(field, kContentEncoding)) {
    m.gzip = ContainsNoCase(value, "gzip") || ContainsNoCase(value, "deflate");
    return;
  }
  if (&side == &req_) consumer_->OnRequestField(m, field, value);
}

void ExchangeDecoder::Impl::answer(Side& side) {
  dropAnswering();
  // In step, answers come in the order of the requests, each acknowledging all of its request.
  // After a loss, the request whose end the answer acknowledges exactly is the one answered, and
  // those before it were answered unseen.
  const uint32_t ack = side.msg->ack;
  size_t pick = pending_.size();
  if (suspect_) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]->end == ack) {
        pick = i;
        suspect_ = false;
        break;
      }
    }
  }
  if (pick == pending_.size() && !pending_.empty() && seqNotAfter(pending_.front()->end, ack)) pick = 0;
  if (pick == pending_.size()) {
    // Answered before the request was complete (or its request was never seen): no pair.
    if (pending_.empty() && req_.inMessage) req_.msg->answered = true;
    return;
  }
  for (size_t i = 0; i < pick; ++i) {
    countSkipped();
    giveBack(std::move(pending_[i]));
  }
  answering_ = std::move(pending_[pick]);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pick) + 1);
  lostRequest_ = false;
}

void ExchangeDecoder::Impl::dropAnswering() {
  if (!answering_) return;
  countSkipped();
  giveBack(std::move(answering_));
}

bool ExchangeDecoder::Impl::Side::OnHeadComplete() {
  inBody = true;
  if (request()) {
    msg->method = parser.method();
    // A request without a stated length or chunks has no body.
    if (parser.contentLength() != Parser::kNoLength || parser.chunked())
      self.reserveBody(*msg, parser.contentLength(), self.limits_.requestBody);
    return false;
  }
  self.status_ = parser.status();
  if (self.status_ >= 100 && self.status_ < 200) return false;  // "100 Continue" and the like
  self.answer(*this);
  if (!self.answering_ || self.answering_->skip) {
    msg->skipBody = true;
    return false;
  }
  const Message& req = *self.answering_;
  msg->skipBody = !self.consumer_->WantsResponseBody(req, self.status_);
  // The answer to HEAD has headers only, whatever its Content-Length says.
  if (req.method == kHead && self.status_ >= 200) return true;
  if (!msg->skipBody) self.reserveBody(*msg, parser.contentLength(), self.limits_.responseBody);
  return false;
}

void ExchangeDecoder::Impl::reserveBody(Message& m, uint64_t contentLength, size_t limit) {
  if (contentLength == 0) return;
  // A stated length sizes the buffer once, with room for the consumer's padding behind it.
  const bool known = contentLength != Parser::kNoLength;
  const size_t need = known ? std::min<uint64_t>(contentLength, limit) + limits_.bodyPadding : 0;
  bodyPool().take(m.body, need);
  // Without room now, the body is kept as far as the budget allows it to grow.
  if (!growBody(m, need, limit + limits_.bodyPadding)) recycle(m);
}

void ExchangeDecoder::Impl::Side::OnBody(std::string_view piece) {
  Message& m = *msg;
  if (m.skip || m.cut || m.skipBody) return;
  const size_t limit = request() ? self.limits_.requestBody : self.limits_.responseBody;
  const size_t padding = self.limits_.bodyPadding;
  size_t n = piece.size();
  if (m.body.size() + n > limit) {
    m.cut = true;
    n = limit - m.body.size();
  }
  const size_t need = m.body.size() + n + padding;
  if (need > m.body.capacity()) {
    if (!growBody(m, std::max(need, std::min(limit + padding, 2 * m.body.capacity())), limit + padding)) {
      m.cut = true;
      return;
    }
  }
  m.body.append(piece.data(), n);
}

void ExchangeDecoder::Impl::Side::OnMessageComplete() {
  inMessage = inBody = false;
  if (request()) {
    self.requestDone();
  } else {
    self.responseDone();
  }
}

void ExchangeDecoder::Impl::pushPending(Slot m) {
  if (pending_.size() >= kMaxPending) {
    countSkipped();
    giveBack(std::move(pending_.front()));
    pending_.erase(pending_.begin());
  }
  // A waiting request's heads count against the budget too; without room it waits as a stand-in
  // that is not delivered.
  if (!m->skip &&
      !m->charge.growTo(m->charge.bytes() + m->target.capacity() + m->user.capacity() + m->app.capacity())) {
    m->skip = true;
    recycle(*m);
  }
  pending_.push_back(std::move(m));
}

ExchangeDecoder::Impl::Slot ExchangeDecoder::Impl::spare() {
  if (spares_.empty()) return std::make_unique<Message>();
  Slot m = std::move(spares_.back());
  spares_.pop_back();
  return m;
}

ExchangeDecoder::Impl::Slot ExchangeDecoder::Impl::standIn() {
  Slot m = spare();
  blank(*m);
  m->skip = true;
  return m;
}

void ExchangeDecoder::Impl::giveBack(Slot m) {
  recycle(*m);
  if (spares_.size() < kMaxSpares) spares_.push_back(std::move(m));
}

void ExchangeDecoder::Impl::requestDone() {
  Message& m = *request_;
  if (m.answered) {  // its answer came first and was counted then
    recycle(m);
    return;
  }
  m.end = feedEnd_;
  pushPending(std::move(request_));
  request_ = spare();
  req_.msg = request_.get();
}

void ExchangeDecoder::Impl::responseDone() {
  if (status_ >= 100 && status_ < 200) return;  // the answer follows
  if (answering_ && !answering_->skip) {
    const bool readable = decodeBody(*answering_, limits_.requestBody);
    decodeBody(response_, limits_.responseBody);
    consumer_->OnExchange(*answering_, readable, response_, status_, now_);
  } else {
    countSkipped();
  }
  if (answering_) giveBack(std::move(answering_));
  recycle(response_);
}

bool ExchangeDecoder::Impl::decodeBody(Message& m, size_t limit) {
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

ExchangeDecoder::ExchangeDecoder(ExchangeConsumer& consumer, Limits limits, Tally& tally)
    : impl_(Impl::Make(consumer, limits, tally)) {}

ExchangeDecoder::~ExchangeDecoder() { Impl::Keep(std::move(impl_)); }

bool ExchangeDecoder::Request(const Segment& segment) { return impl_->Request(segment); }
bool ExchangeDecoder::Response(const Segment& segment) { return impl_->Response(segment); }
void ExchangeDecoder::RequestIncomplete() { impl_->RequestIncomplete(); }
void ExchangeDecoder::ResponseIncomplete() { impl_->ResponseIncomplete(); }
void ExchangeDecoder::Clear() { impl_->Clear(); }
size_t ExchangeDecoder::Pending() const { return impl_->pending_.size(); }

}  // namespace qz::http
