#pragma once
// The protocol handlers by name. The agent and the replay tool make the handler factory that the
// sniffers call for every new connection here, by the handler's name; a new protocol handler adds
// its line to the table in handlers.cpp.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "http/exchange_decoder.h"
#include "query/query_event.h"
#include "tcp/connection_handler.h"

namespace qz::proto {

// What every handler factory is made with.
struct HandlerSettings {
  std::shared_ptr<query::QueryEventChan> events;  // the queue decoded queries go to
  // What the handlers' decoders could not follow: one tally per capture, read by its statistics.
  std::shared_ptr<http::Tally> tally = std::make_shared<http::Tally>();
  bool queryEvents = false;        // decode exchanges into query events
  int64_t maxDigestLength = 2048;  // bounded to 1..65000; negative: 65000
  int64_t maxTextLength = 16384;   // longest text a sampler may take; <= 0: no text
};

struct HandlerKind {
  std::string_view name;
  tcp::TcpConnectionHandlerFactory (*make)(const HandlerSettings&);
};

inline constexpr std::string_view kElasticsearchHandler = "elasticsearch";

// Every handler there is, by name.
std::span<const HandlerKind> HandlerKinds();

// The factory of the handler called `name`; empty when no handler has that name.
tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::string_view name, const HandlerSettings& settings);

}  // namespace qz::proto
