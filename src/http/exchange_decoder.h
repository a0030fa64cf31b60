#pragma once
// HTTP/1 exchanges of one TCP connection, read from its two byte streams as they are captured:
// keep-alive, pipelining, Content-Length and chunked bodies, 100-continue, HEAD, gzip and deflate.
// A consumer says what it keeps of each message and receives every request with its response.
//
// The decoder consumes each segment as it arrives: it buffers and copies no stream, the parser
// reads the segments' own bytes and, being incremental, keeps only what the consumer needs (the
// request line, what the consumer takes from a few head fields, a bounded part of the bodies) in
// buffers that each connection reuses from one exchange to the next. Each message is thus
// complete the moment its last segment is parsed, and its exchange is delivered with the
// response's last segment.
//
// The decoder follows each direction by TCP sequence number, so it sees lost segments and
// retransmissions itself. A gap inside a body of known length is stepped over (the message goes
// on, its body marked cut); any other loss, and bytes that are not HTTP, make that direction look
// for the next segment that starts a message, and go on from there; such a segment first waits
// one segment for the bytes before it, which may only have been reordered on the way. Responses
// are paired with the requests they acknowledge. Exchanges it cannot follow are counted in the
// tally its owner gives it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/fields.h"
#include "http/parser.h"

namespace qz::http {

// The capture time of a segment.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// One segment of a direction's byte stream: the sequence number of its first byte and the
// acknowledgment number it carries.
struct Segment {
  Timestamp ts{};
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::span<const uint8_t> data;
};

// What the decoders sharing it could not follow.
struct Tally {
  std::atomic<uint64_t> skipped{0};  // exchanges seen in part that were not delivered
  // Times a direction lost step (bytes not HTTP, a loss it could not bridge).
  std::atomic<uint64_t> resyncs{0};
};

// Memory held for the bodies and heads of messages, a share of one budget for all connections.
// Moves with its message; released when the message lets its buffers go.
class MessageCharge {
 public:
  // All kept bodies and waiting requests of all connections together; past it, bodies are cut and
  // waiting requests keep no head.
  static constexpr int64_t kBudget = 64 << 20;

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

// One message as the decoder keeps it and the consumer reads it.
struct Message {
  std::string target;  // request target, up to 8 KiB
  // What the consumer takes from a request's head fields, kept with the request until its answer
  // comes: who sent it, and the client program that did.
  std::string user;
  std::string app;
  bool appSure = false;  // app came from a field that names it outright and outranks the others
  std::string body;      // the body up to its kept length; inflated once the exchange is delivered
  bool cut = false;      // body not kept whole
  bool gzip = false;     // body compressed (gzip or deflate)
  MessageCharge charge;  // body buffer, and heads while waiting for the answer
  Timestamp ts{};        // capture time of the first segment
  int method = 0;        // request method, see MethodName

  // The decoder's own bookkeeping.
  uint32_t end = 0;       // request: sequence number just past the segment that completed it
  uint32_t ack = 0;       // response: acknowledgment carried by its first segment
  bool skip = false;      // cannot be followed: not delivered
  bool skipBody = false;  // the body is not needed
  bool answered = false;  // request answered before it was complete
};

// What a decoder hands on: the consumer of one connection's exchanges.
class ExchangeConsumer {
 public:
  virtual ~ExchangeConsumer() = default;
  // The request head fields OnRequestField takes something from; the others are not handed on.
  // Null: all of them. Asked when the decoder is made; the set outlives the decoder.
  virtual const FieldSet* RequestFields() const { return nullptr; }
  // A head field of a request (name as sent, value trimmed), in the order they come; what the
  // consumer needs of it goes into `request`'s user and app.
  virtual void OnRequestField(Message& request, std::string_view name, std::string_view value) = 0;
  // Whether the body of an answer with `status` to `request` is worth keeping.
  virtual bool WantsResponseBody(const Message& request, int status) = 0;
  // A request and its final response. `readable` is false when the request's body could not be
  // inflated (it is then empty); a response body that cannot be inflated is empty.
  virtual void OnExchange(Message& request, bool readable, Message& response, int status, Timestamp end) = 0;
};

// How much of each message the decoder keeps.
struct Limits {
  size_t requestBody = 0;   // bytes of a request's body at most; the rest is parsed and dropped
  size_t responseBody = 0;  // bytes of an answer's body at most
  size_t bodyPadding = 0;   // room kept behind a body's end, for a parser that reads past it
};

class ExchangeDecoder {
 public:
  // Requests waiting for their responses at most (pipelining depth); older ones are dropped.
  static constexpr size_t kMaxPending = 16;
  // A body buffer that grew beyond this is let go when its message is done rather than kept for
  // the next message.
  static constexpr size_t kRetainedBody = 256 << 10;
  // Longest gap stepped over in a body that ends with the connection.
  static constexpr uint32_t kMaxBridgedGap = 16 << 20;

  // `consumer` and `tally` outlive the decoder.
  ExchangeDecoder(ExchangeConsumer& consumer, Limits limits, Tally& tally);
  ~ExchangeDecoder();
  ExchangeDecoder(const ExchangeDecoder&) = delete;
  ExchangeDecoder& operator=(const ExchangeDecoder&) = delete;

  // Feeds one segment of the client's (request) or the server's (response) byte stream. Answers
  // false when the connection is not HTTP worth following (TLS, a protocol switch).
  bool Request(const Segment& segment);
  bool Response(const Segment& segment);
  // The message in progress in that direction will not be completed (the capture dropped the
  // rest): it is given up.
  void RequestIncomplete();
  void ResponseIncomplete();
  // The connection starts over or ends: everything is dropped (a response that ends with the
  // connection is completed first).
  void Clear();

  size_t Pending() const;

 private:
  struct Impl;  // the parsers and the requests waiting for their answers
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::http
