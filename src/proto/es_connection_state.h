#pragma once
// The Elasticsearch handler: follows the exchanges of one Elasticsearch connection, recording
// where and when the current request and response began. It does not decode the payload and
// produces no query events; it answers "done" to every offer, so the sniffer never buffers a
// packet of an Elasticsearch connection.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "query/query_event.h"
#include "tcp/connection_handler.h"
#include "tcp/tcp_reader.h"

namespace qz::proto {

// The client endpoint as the packet record carries it, turned into text (as the record formats a
// source) only when it is shown: taking it costs the hot path no formatting and no allocation.
struct OriginEndpoint {
  bool known = false;
  bool isIPv4 = true;
  uint32_t addr[4] = {0, 0, 0, 0};
  uint16_t port = 0;

  static OriginEndpoint SourceOf(const capture::TcpPacket& p);
  bool empty() const { return !known; }
  std::string text() const;  // "" when unknown
};

enum EsTransactionState : uint8_t {
  EsInit = 0,   // before the first request
  EsReset = 1,  // afterwards
};

class EsConnectionState : public tcp::TcpConnectionHandler {
 public:
  explicit EsConnectionState(std::shared_ptr<query::QueryEventChan> events) : Events(std::move(events)) {}

  void OnClear() override {}
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  tcp::DecoderResponse OnRequest(capture::Timestamp ts, tcp::TcpReader* reader) override;
  void OnReset() override {}
  tcp::DecoderResponse OnResponse(capture::Timestamp ts, tcp::TcpReader* reader) override;

  OriginEndpoint origin;              // client endpoint, from the first request seen
  capture::Timestamp onRequestTs{};   // time of the latest request offer with a reader
  capture::Timestamp onResponseTs{};  // time of the latest response offer with a reader
  tcp::Offset reqOffset;              // where the current request starts
  tcp::Offset rspOffset;              // where the current response starts
  EsTransactionState state = EsInit;
  std::shared_ptr<query::QueryEventChan> Events;  // the agent's query-event queue
};

// The handler factory of this agent: a fresh EsConnectionState per connection, all sending on
// `events`.
tcp::TcpConnectionHandlerFactory NewEsConnectionStateFactory(std::shared_ptr<query::QueryEventChan> events);

}  // namespace qz::proto

template <>
struct fmt::formatter<qz::proto::OriginEndpoint> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qz::proto::OriginEndpoint& o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(o.text(), ctx);
  }
};
