#pragma once
// Elasticsearch query events: a handler that decodes each HTTP/1.1 exchange of a connection (keep-
// alive, pipelining, Content-Length and chunked bodies, 100-continue, gzip) and puts one query
// event per exchange on the shared queue.
//
// The handler consumes every offer as it arrives and answers "done": the sniffer buffers and
// copies nothing, the parsers read the packets' own bytes, and, being incremental, keep only what
// the event needs (the request line, a few headers, a bounded part of the bodies) in buffers that
// each connection reuses from one exchange to the next. Each message is thus complete the moment
// its last segment is parsed, and the event leaves with the response's last packet.
//
// The decoder follows each direction by TCP sequence number, so it sees lost segments and
// retransmissions itself. A gap inside a body of known length is stepped over (the message goes
// on, its body marked cut); any other loss, and bytes that are not HTTP, make that direction look
// for the next segment that starts a message, and go on from there; such a segment first waits
// one segment for the bytes before it, which may only have been reordered on the way. Responses are paired with the
// requests they acknowledge. Exchanges it cannot follow are counted (EsDecoderTotals).
#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/tcp_packet.h"
#include "proto/es_http_event.h"
#include "query/query_event.h"
#include "runtime/chan.h"
#include "runtime/ticker.h"
#include "tcp/connection_handler.h"
#include "telemetry/sample.h"

namespace qz::proto {

struct EsHttpSettings {
  int64_t maxDigestLength = 2048;  // bounded to 1..65000; negative: 65000
  // The longest sample text a sampler may take (the larger of the sample length limits); <= 0:
  // no text.
  int64_t maxTextLength = 16384;
};

// One segment of a direction's byte stream: the sequence number of its first byte and the
// acknowledgment number it carries.
struct EsSegment {
  capture::Timestamp ts{};
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::span<const uint8_t> data;
};

// What the decoders of all connections could not follow since the process started.
struct EsDecoderCounts {
  uint64_t skipped = 0;  // exchanges seen in part that gave no event
  uint64_t resyncs = 0;  // times a direction lost step (bytes not HTTP, a loss it could not bridge)
};
EsDecoderCounts EsDecoderTotals();

// Reports EsDecoderTotals once a tick as totals (type d): `prefix` + ".skipped.tput" and
// ".resyncs.tput".
void SampleEsDecoder(runtime::Chan<runtime::Tick>& ticks, telemetry::SampleChan& samples, uint64_t hostId,
                     bool dryRun, std::string_view prefix);

// Memory held for the bodies and heads of messages, a share of one budget for all connections.
// Moves with its message; released when the message lets its buffers go.
class MessageCharge {
 public:
  MessageCharge() = default;
  MessageCharge(MessageCharge&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  MessageCharge& operator=(MessageCharge&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~MessageCharge() { release(); }

  // Charges up to `bytes` in all; false, charging nothing more, when the budget does not allow it.
  bool growTo(size_t bytes);
  void release();
  size_t bytes() const { return bytes_; }
  static int64_t InUse();  // across all connections

 private:
  size_t bytes_ = 0;
};

// The two parsers of one connection and the requests waiting for their responses.
class EsHttpExchangeDecoder {
 public:
  using Emit = std::function<void(EsHttpEventRecord&&)>;
  // Request body kept per message at most (for its digest and text); the rest is parsed and dropped.
  static constexpr size_t kMaxKeptBody = 1 << 20;
  // Answer body kept at most: its first bytes state the hit total or the error type.
  static constexpr size_t kKeptAnswer = 64 << 10;
  // Requests waiting for their responses at most (pipelining depth); older ones are dropped.
  static constexpr size_t kMaxPending = 16;
  // All kept bodies and waiting requests of all connections together; past it, bodies are cut and
  // waiting requests keep no text.
  static constexpr int64_t kMessageMemory = 64 << 20;
  // A body buffer that grew beyond this is let go when its message is done rather than kept for
  // the next message.
  static constexpr size_t kRetainedBody = 256 << 10;
  // Longest gap stepped over in a body that ends with the connection.
  static constexpr uint32_t kMaxBridgedGap = 16 << 20;

  EsHttpExchangeDecoder(EsHttpSettings settings, Emit emit);
  ~EsHttpExchangeDecoder();
  EsHttpExchangeDecoder(const EsHttpExchangeDecoder&) = delete;
  EsHttpExchangeDecoder& operator=(const EsHttpExchangeDecoder&) = delete;

  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& Origin() const { return origin_; }

  // Feeds one segment of the client's (request) or the server's (response) byte stream. Answers
  // false when the connection is not HTTP worth following (TLS, a protocol switch).
  bool Request(const EsSegment& segment);
  bool Response(const EsSegment& segment);
  // The message in progress in that direction will not be completed (the sniffer dropped the
  // rest): it is given up.
  void RequestIncomplete();
  void ResponseIncomplete();
  // The connection starts over or ends: everything is dropped (a response that ends with the
  // connection is completed first).
  void Clear();

  size_t Pending() const { return pending_.size(); }

 private:
  struct Message {
    std::string target;         // request target
    std::string user;           // from Basic authorization
    std::string app;            // X-Opaque-Id or the product of User-Agent
    std::string body;           // decoded body, up to its kept length
    MessageCharge charge;       // body buffer, and heads while waiting for the answer
    capture::Timestamp ts{};    // capture time of the first segment
    uint32_t end = 0;           // request: sequence number just past the segment that completed it
    uint32_t ack = 0;           // response: acknowledgment carried by its first segment
    int method = 0;
    bool gzip = false;
    bool opaqueId = false;      // app came from X-Opaque-Id, which outranks User-Agent
    bool skip = false;          // cannot be followed: no event
    bool cut = false;           // body not kept whole
    bool skipBody = false;      // the body is not needed
    bool answered = false;      // request answered before it was complete
  };
  struct Side {
    http_parser parser{};
    bool inMessage = false;
    bool inBody = false;      // headers done: the parser counts the body down
    bool inChunk = false;     // inside the data of a chunk
    bool hunting = false;     // lost step: waits for a segment that starts a message
    bool seqKnown = false;
    uint32_t nextSeq = 0;     // sequence number just past the bytes seen
    bool held = false;        // a segment that came early waits in heldData
    std::string heldData;
    EsSegment heldSegment;
    std::string field, value;  // the header being read
    bool inValue = false;
    Message msg;
  };

  static int onMessageBegin(http_parser* p);
  static int onUrl(http_parser* p, const char* at, size_t n);
  static int onHeaderField(http_parser* p, const char* at, size_t n);
  static int onHeaderValue(http_parser* p, const char* at, size_t n);
  static int onHeadersComplete(http_parser* p);
  static int onBody(http_parser* p, const char* at, size_t n);
  static int onChunkHeader(http_parser* p);
  static int onChunkComplete(http_parser* p);
  static int onMessageComplete(http_parser* p);
  static const http_parser_settings& settings();

  bool feed(Side& side, const EsSegment& segment);
  bool take(Side& side, const EsSegment& segment);
  bool release(Side& side);
  // Whether the parser stands inside a body of stated length that goes on past `n` more bytes.
  static bool insideBody(const Side& side, size_t n);
  bool execute(Side& side, const char* at, size_t n);
  static bool canBridge(const Side& side, uint32_t gap);
  bool bridge(Side& side, uint32_t gap);
  void lose(Side& side);
  void hunt(Side& side);
  void restart(Side& side);
  void header(Side& side);
  void answer(Side& side);
  void requestDone();
  void responseDone();
  void pushPending(Message&& m);
  void dropAnswering();
  void recycle(Message& m);
  void reserveBody(Message& m, uint64_t contentLength, size_t limit);
  bool decodeBody(Message& m, size_t limit);
  EsHttpEventRecord build(Message& req, Message& rsp, int status, capture::Timestamp end);

  EsHttpSettings settings_;
  Emit emit_;
  std::string origin_;
  Side req_, rsp_;
  capture::Timestamp now_{};
  uint32_t feedAck_ = 0;  // acknowledgment of the segment being parsed
  uint32_t feedEnd_ = 0;  // sequence number just past the bytes being parsed
  bool sawData_ = false;
  int status_ = 0;
  bool suspect_ = false;      // a message was lost: pair the next answer by acknowledgment
  bool lostRequest_ = false;  // pending_.back() stands for a request being skipped while hunting
  std::vector<Message> pending_;  // oldest first; rarely more than one
  Message answering_;             // the request the response in progress answers
  bool hasAnswering_ = false;
  Message spare_;                 // a finished request, whose buffers the next one reuses
};

// The handler of one connection in the query-event mode.
class EsHttpConnectionState : public tcp::TcpConnectionHandler {
 public:
  EsHttpConnectionState(std::shared_ptr<query::QueryEventChan> events, EsHttpSettings settings);

  void OnClear() override { decoder_.Clear(); }
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) override;
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) override;

 private:
  bool feed(bool request, capture::Timestamp ts, tcp::TcpReader& reader);

  std::shared_ptr<query::QueryEventChan> events_;
  EsHttpExchangeDecoder decoder_;
  bool gaveUp_ = false;
};

// The handler factory of the agent: with `queryEvents` the decoding handler above, otherwise the
// plain EsConnectionState.
tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<query::QueryEventChan> events, bool queryEvents,
                                                     EsHttpSettings settings = {});

}  // namespace qz::proto
