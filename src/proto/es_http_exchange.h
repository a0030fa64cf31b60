#pragma once
// Elasticsearch query events: a handler that decodes each HTTP/1.1 exchange of a connection (see
// http/exchange_decoder.h for how the exchanges are followed) and puts one query event per
// exchange on the shared queue. What makes it Elasticsearch's: the user of Basic credentials, the
// client named by X-Opaque-Id or User-Agent, the endpoint, index and digest of the request, the
// hit total or error type of the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange_decoder.h"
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

// What the decoders sharing `tally` (those of one capture's handlers) could not follow so far.
struct EsDecoderCounts {
  uint64_t skipped = 0;  // exchanges seen in part that gave no event
  uint64_t resyncs = 0;  // times a direction lost step (bytes not HTTP, a loss it could not bridge)
};
EsDecoderCounts EsDecoderTotals(const http::Tally& tally);

// Reports EsDecoderTotals(tally) once a tick as totals (type d): `prefix` + ".skipped.tput" and
// ".resyncs.tput".
void SampleEsDecoder(runtime::Chan<runtime::Tick>& ticks, telemetry::SampleChan& samples, uint64_t hostId, bool dryRun,
                     std::string_view prefix, const http::Tally& tally);

// The decoder of one connection: HTTP exchanges in, event records out. A record's texts are valid
// during the call of `emit` only.
class EsHttpExchangeDecoder final : http::ExchangeConsumer {
 public:
  using Emit = std::function<void(const EsHttpEventRecord&)>;
  // Request body kept per message at most (for its digest and text); the rest is parsed and dropped.
  static constexpr size_t kMaxKeptBody = 1 << 20;
  // Answer body kept at most: its first bytes state the hit total or the error type.
  static constexpr size_t kKeptAnswer = 64 << 10;

  // What cannot be followed is counted in `tally`, which outlives the decoder.
  EsHttpExchangeDecoder(EsHttpSettings settings, http::Tally& tally, Emit emit);

  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& Origin() const { return origin_; }

  // As http::ExchangeDecoder's.
  bool Request(const http::Segment& segment) { return http_.Request(segment); }
  bool Response(const http::Segment& segment) { return http_.Response(segment); }
  void RequestIncomplete() { http_.RequestIncomplete(); }
  void ResponseIncomplete() { http_.ResponseIncomplete(); }
  void Clear() { http_.Clear(); }
  size_t Pending() const { return http_.Pending(); }

 private:
  const http::FieldSet* RequestFields() const override;
  void OnRequestField(http::Message& request, std::string_view name, std::string_view value) override;
  bool WantsResponseBody(const http::Message& request, int status) override;
  void OnExchange(http::Message& request, bool readable, http::Message& response, int status,
                  http::Timestamp end) override;

  EsHttpSettings settings_;
  Emit emit_;
  std::string origin_;
  http::ExchangeDecoder http_;
};

// The handler of one connection in the query-event mode.
class EsHttpConnectionState : public tcp::TcpConnectionHandler {
 public:
  EsHttpConnectionState(std::shared_ptr<query::QueryEventChan> events, std::shared_ptr<http::Tally> tally,
                        EsHttpSettings settings);

  void OnClear() override { decoder_.Clear(); }
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) override;
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) override;

 private:
  bool feed(bool request, capture::Timestamp ts, tcp::TcpReader& reader);

  std::shared_ptr<query::QueryEventChan> events_;
  const std::shared_ptr<http::Tally> tally_;
  EsHttpExchangeDecoder decoder_;
  bool gaveUp_ = false;
};

// The handler factory of the agent: with `queryEvents` the decoding handler above, counting in
// `tally`, otherwise the plain EsConnectionState.
tcp::TcpConnectionHandlerFactory NewEsHandlerFactory(std::shared_ptr<query::QueryEventChan> events,
                                                     std::shared_ptr<http::Tally> tally, bool queryEvents,
                                                     EsHttpSettings settings = {});

}  // namespace qz::proto
