#include "proto/handlers.h"

#include <array>

#include "proto/es_http_exchange.h"

namespace qz::proto {
namespace {

tcp::TcpConnectionHandlerFactory elasticsearch(const HandlerSettings& s) {
  return NewEsHandlerFactory(s.events, s.tally, s.queryEvents,
                             EsHttpSettings{.maxDigestLength = s.maxDigestLength, .maxTextLength = s.maxTextLength});
}

constexpr auto kHandlers = std::to_array<HandlerKind>({
    {kElasticsearchHandler, elasticsearch},
});

}  // namespace

std::span<const HandlerKind> HandlerKinds() { return kHandlers; }

tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::string_view name, const HandlerSettings& settings) {
  for (const HandlerKind& kind : kHandlers)
    if (kind.name == name) return kind.make(settings);
  return {};
}

}  // namespace qz::proto
