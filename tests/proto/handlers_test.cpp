// The table of protocol handlers: a name makes its factory with the settings given, the factory
// makes the handler the agent runs for a connection, and a name not in the table makes none.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "proto/es_connection_state.h"
#include "proto/es_http_event.h"
#include "proto/es_http_exchange.h"
#include "proto/handlers.h"
#include "tcp/tcp_reader.h"

namespace qz::proto {
namespace {

// Offers `bytes` to the handler in one packet, as the sniffer offers a packet that arrives at an
// empty stream.
tcp::DecoderResponse Offer(tcp::TcpConnectionHandler& h, bool request, std::string_view bytes, uint32_t seq,
                           uint32_t ack) {
  capture::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = request ? 0x0900000A : 0x0500000A;  // 10.0.0.9, the client; 10.0.0.5, the server
  p.Source = request ? 51000 : 9200;
  p.Seq = seq;
  p.AckSeq = ack;
  p.IsRequest = request;
  p.Timestamp = capture::Timestamp(std::chrono::seconds(1700000000) + std::chrono::milliseconds(request ? 0 : 4));
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto packet = tcp::StreamPacket::Borrowed(&p);
  tcp::TcpReader reader(packet);
  return request ? h.OnRequest(p.Timestamp, &reader) : h.OnResponse(p.Timestamp, &reader);
}

TEST(HandlersTest, ElasticsearchHandlerBySettings) {
  const std::string request = "GET /logs/_search?q=user:kimchy HTTP/1.1\r\nHost: es\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    bool queryEvents;
    int64_t maxDigestLength;
    bool decodes;        // the handler decodes exchanges into query events
    const char* digest;  // of the event, when it decodes
    bool digestIsTruncated;
  };
  const Case cases[] = {
      {"exchanges followed only", false, 2048, false, "", false},
      {"exchanges decoded", true, 2048, true, "GET /logs/_search?q=?", false},
      {"digest held to its length", true, 12, true, "GET /logs/_s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<query::QueryEventChan>(4);
    const HandlerSettings settings{
        .events = events, .queryEvents = c.queryEvents, .maxDigestLength = c.maxDigestLength};
    auto factory = NewHandlerFactory(kElasticsearchHandler, settings);
    ASSERT_TRUE(factory);
    auto handler = factory();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(dynamic_cast<EsHttpConnectionState*>(handler.get()) != nullptr, c.decodes);
    EXPECT_EQ(dynamic_cast<EsConnectionState*>(handler.get()) != nullptr, !c.decodes);

    EXPECT_EQ(Offer(*handler, true, request, 1000, 5000), tcp::DecoderDone);
    EXPECT_EQ(Offer(*handler, false, response, 5000, 1000 + request.size()), tcp::DecoderDone);
    ASSERT_EQ(events->size(), c.decodes ? 1u : 0u);
    if (!c.decodes) continue;
    const query::QueryEventPtr event = *events->tryRecv();
    const auto& e = dynamic_cast<const EsHttpEvent&>(*event).record();
    EXPECT_EQ(e.verb, "GET _search");
    EXPECT_EQ(e.origin, "10.0.0.9:51000");
    EXPECT_EQ(e.digest, c.digest);
    EXPECT_EQ(e.digestIsTruncated, c.digestIsTruncated);
    EXPECT_EQ(e.duration, std::chrono::milliseconds(4));
  }
}

// Each capture makes its factory with settings of its own, and its handlers count what they
// could not follow in that capture's tally only.
TEST(HandlersTest, TwoCapturesCountApart) {
  const std::string request = "GET /logs/_search HTTP/1.1\r\nHost: es\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  auto events = std::make_shared<query::QueryEventChan>(4);
  const HandlerSettings first{.events = events, .queryEvents = true}, second{.events = events, .queryEvents = true};
  ASSERT_NE(first.tally, second.tally);
  auto lost = NewHandlerFactory(kElasticsearchHandler, first)();
  auto followed = NewHandlerFactory(kElasticsearchHandler, second)();
  // An answer whose request was never seen: an exchange seen in part.
  EXPECT_EQ(Offer(*lost, false, response, 5000, 1000), tcp::DecoderDone);
  EXPECT_EQ(Offer(*followed, true, request, 1000, 5000), tcp::DecoderDone);
  EXPECT_EQ(Offer(*followed, false, response, 5000, 1000 + request.size()), tcp::DecoderDone);
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(EsDecoderTotals(*first.tally).skipped, 1u);
  EXPECT_EQ(EsDecoderTotals(*second.tally).skipped, 0u);
  EXPECT_EQ(EsDecoderTotals(*first.tally).resyncs + EsDecoderTotals(*second.tally).resyncs, 0u);
}

TEST(HandlersTest, UnknownNamesMakeNoFactory) {
  for (std::string_view name : {"", "Elasticsearch", "elasticsearch ", "es", "mysql"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(NewHandlerFactory(name, {.events = std::make_shared<query::QueryEventChan>(1)}));
  }
}

TEST(HandlersTest, EveryNameIsUniqueAndMakesHandlers) {
  ASSERT_FALSE(HandlerKinds().empty());
  std::set<std::string_view> names;
  for (const HandlerKind& kind : HandlerKinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_TRUE(names.insert(kind.name).second);
    auto factory = NewHandlerFactory(kind.name, {.events = std::make_shared<query::QueryEventChan>(1)});
    ASSERT_TRUE(factory);
    auto first = factory(), second = factory();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), second.get());  // one handler per connection
  }
}

}  // namespace
}  // namespace qz::proto
