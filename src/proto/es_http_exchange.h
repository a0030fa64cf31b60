#pragma once
// Elasticsearch query events: a handler that decodes each HTTP/1.1 exchange of a connection (keep-
// alive, pipelining, Content-Length and chunked bodies, 100-continue, gzip) and puts one query
// event per exchange on the shared queue.
//
// The handler consumes every offer as it arrives and answers "done": the sniffer buffers and
// copies nothing, the parsers read the packets' own bytes, and, being incremental, keep only what
// the event needs (the request line, a few headers, bodies up to a bound) in buffers that each
// connection reuses from one exchange to the next. Each message is thus complete the moment its
// last segment is parsed, and the event leaves with the response's last packet.
#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "proto/es_http_event.h"
#include "proto/query_event.h"
#include "tcp/connection_handler.h"

namespace qz::proto {

struct EsHttpSettings {
  int64_t streamLengthLimit = 400;  // most segments per message; <= 0: no limit
  int64_t maxDigestLength = 2048;   // bounded to 1..65000; negative: 65000
  int64_t maxTextLength = 4096;     // the sample length limit; <= 0: no text
};

// The two parsers of one connection and the requests waiting for their responses.
class EsHttpExchangeDecoder {
 public:
  using Emit = std::function<void(EsHttpEventRecord&&)>;
  // Bodies kept per message at most; the rest is parsed and dropped.
  static constexpr size_t kMaxKeptBody = 1 << 20;
  // Requests waiting for their responses at most (pipelining depth); older ones are dropped.
  static constexpr size_t kMaxPending = 16;
  // A body buffer that grew beyond this is let go when its message is done rather than kept for
  // the next message.
  static constexpr size_t kRetainedBody = 256 << 10;

  EsHttpExchangeDecoder(EsHttpSettings settings, Emit emit);
  EsHttpExchangeDecoder(const EsHttpExchangeDecoder&) = delete;
  EsHttpExchangeDecoder& operator=(const EsHttpExchangeDecoder&) = delete;

  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& Origin() const { return origin_; }

  // Feeds one segment of the client's (request) or the server's (response) byte stream. Answers
  // false when the connection is not HTTP worth following (TLS, a protocol switch). With
  // `sameOffer` the bytes continue the previous call's segment (the next packet of one offer of
  // the sniffer) and do not count as another one.
  bool Request(capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer = false);
  bool Response(capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer = false);
  // The message in progress in that direction will not be completed: it is dropped and the
  // parser starts afresh with the next segment.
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
    std::string body;           // decoded body, up to kMaxKeptBody
    capture::Timestamp ts{};    // capture time of the first segment
    int method = 0;
    bool gzip = false;
    bool opaqueId = false;      // app came from X-Opaque-Id, which outranks User-Agent
    bool skip = false;          // given up: no event
    bool cut = false;           // body longer than kept
    bool skipBody = false;      // the body is not needed
  };
  struct Side {
    http_parser parser{};
    bool inMessage = false;
    bool broken = false;  // a parse error: ignore bytes until the next reset
    int64_t segments = 0;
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
  static int onMessageComplete(http_parser* p);
  static const http_parser_settings& settings();

  bool feed(Side& side, capture::Timestamp ts, std::span<const uint8_t> data, bool sameOffer);
  static void reserveBody(Message& m, uint64_t contentLength);
  void restart(Side& side);
  void header(Side& side);
  void requestDone();
  void responseDone();
  void pushPending(Message&& m);
  bool decodeBody(Message& m);
  EsHttpEventRecord build(Message& req, Message& rsp, int status, capture::Timestamp end);

  EsHttpSettings settings_;
  Emit emit_;
  std::string origin_;
  Side req_, rsp_;
  capture::Timestamp now_{};
  bool sawData_ = false;
  int status_ = 0;
  std::vector<Message> pending_;  // oldest first; rarely more than one
  Message spare_;                 // a finished request, whose buffers the next one reuses
};

// The handler of one connection in the query-event mode.
class EsHttpConnectionState : public tcp::TcpConnectionHandler {
 public:
  EsHttpConnectionState(std::shared_ptr<QueryEventChan> events, EsHttpSettings settings);

  void OnClear() override { decoder_.Clear(); }
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) override;
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) override;

 private:
  bool feed(bool request, capture::Timestamp ts, tcp::TcpReader& reader);

  std::shared_ptr<QueryEventChan> events_;
  EsHttpExchangeDecoder decoder_;
  bool gaveUp_ = false;
};

// The handler factory of the agent: with `queryEvents` the decoding handler above, otherwise the
// plain EsConnectionState.
tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<QueryEventChan> events, bool queryEvents,
                                                     EsHttpSettings settings = {});

}  // namespace qz::proto
