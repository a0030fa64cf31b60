// Query events of decoded Elasticsearch exchanges: a capture of the real client library against a
// search-server stand-in (tests/fixtures/es_query_session.pcap, recorded by record_es_capture.sh
// with es_query_session.py) replayed through the sniffer, and the decoder fed by hand.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcap.h"
#include "proto/es_http_digest.h"
#include "proto/es_http_exchange.h"
#include "tcp/connection_sniffer.h"
#include "telemetry/agent_common.h"

namespace qz::proto {
namespace {

using namespace std::chrono_literals;

std::vector<EsHttpEventRecord> Replay(bool queryEvents, tcp::CapSyncMode mode) {
  std::vector<EsHttpEventRecord> out;
  auto pcap = capture::Pcap::OpenOffline(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/es_query_session.pcap");
  EXPECT_TRUE(pcap.has_value());
  if (!pcap) return out;
  auto events = std::make_shared<QueryEventChan>(kQueryEventQueueCapacity);
  std::thread drain([&] {
    while (auto e = events->recv()) out.push_back(dynamic_cast<const EsHttpEvent&>(**e).record());
  });
  tcp::FilterOptions filter;
  auto r = tcp::TcpConnectionSniffer::Setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap)),
                                            "file", {net::TCPAddr{*net::IP::Parse("127.0.0.1"), 9200}}, false, {},
                                            filter, nullptr, NewEsHandlerFactory(events, queryEvents));
  EXPECT_TRUE(r.sniffer) << r.err.text();
  if (r.sniffer) {
    r.sniffer->ConnectionEvent = std::make_shared<tcp::ConnectionEventChan>(64);
    std::thread conns([ch = r.sniffer->ConnectionEvent] {
      while (ch->recv()) {
      }
    });
    r.sniffer->syncMode = mode;
    r.sniffer->Run(8000);
    r.sniffer->ConnectionEvent->close();
    conns.join();
  }
  events->close();
  drain.join();
  return out;
}

struct Want {
  const char* action;
  const char* verb;
  const char* database;
  int clientPort;
  const char* user;
  const char* app;
  const char* digest;
  const char* text;
  int64_t durationUs;  // from the request's first packet to the response's last (tcpdump -tt)
  const char* error;
  int64_t timestampUs;
  uint64_t sentRows;
};

// Every exchange of the recording, in order (see es_query_session.py).
const Want kSession[] = {
      {"command", "GET /", "", 43984, "alice", "elasticsearch-py",
       "GET /",
       "GET /",
       33866, "", 1797332039184071, 0},
      {"execute", "PUT _doc", "logs", 43984, "alice", "elasticsearch-py",
       "PUT /logs/_doc/? {\"message\":?,\"level\":?,\"tags\":[?]}",
       "PUT /logs/_doc/7\n{\"message\":\"hello\",\"level\":\"info\",\"tags\":[\"a\",\"b\"]}",
       1813, "", 1797332039233320, 0},
      {"query", "POST _search", "logs", 43984, "alice", "elasticsearch-py",
       "POST /logs/_search {\"query\":{\"match\":{\"level\":?}},\"size\":?}",
       "POST /logs/_search\n{\"query\":{\"match\":{\"level\":\"info\"}},\"size\":2}",
       5910, "", 1797332039235885, 2},
      {"query", "GET _doc", "logs", 43984, "alice", "elasticsearch-py",
       "GET /logs/_doc/?",
       "GET /logs/_doc/7",
       332, "", 1797332039242213, 0},
      {"execute", "POST _bulk", "", 43984, "alice", "elasticsearch-py",
       "POST /_bulk {\"index\":{\"_index\":?,\"_id\":?}}\n{\"message\":?,\"n\":?}",
       "POST /_bulk\n{\"index\":{\"_index\":\"logs\",\"_id\":\"8\"}}\n{\"message\":\"one\",\"n\":1}\n{\"index\":{\"_index\":\"logs\",\"_id\":\"9\"}}\n{\"message\":\"two\",\"n\":2}\n",
       23968, "", 1797332039258162, 0},
      {"query", "POST _search", "missing", 43984, "alice", "elasticsearch-py",
       "POST /missing/_search {\"query\":{\"match_all\":{}}}",
       "POST /missing/_search\n{\"query\":{\"match_all\":{}}}",
       2448, "404 index_not_found_exception", 1797332039282855, 0},
      {"query", "POST _search", "logs", 43984, "alice", "elasticsearch-py",
       "POST /logs/_search {\"query\":{\"bad\":{\"x\":?}}}",
       "POST /logs/_search\n{\"query\":{\"bad\":{\"x\":1}}}",
       287, "400 parsing_exception", 1797332039286121, 0},
      {"query", "POST _count", "logs", 43984, "alice", "nightly-report",
       "POST /logs/_count",
       "POST /logs/_count",
       6595, "", 1797332039286897, 0},
      {"command", "GET _cluster", "", 43984, "alice", "elasticsearch-py",
       "GET /_cluster/health",
       "GET /_cluster/health",
       20627, "", 1797332039302489, 0},
      {"command", "GET /", "", 43994, "", "elasticsearch-py",
       "GET /",
       "GET /",
       16822, "", 1797332039325159, 0},
      {"query", "POST _search", "metrics", 43994, "", "elasticsearch-py",
       "POST /metrics/_search {\"query\":{\"range\":{\"n\":{\"gte\":?,\"lt\":?}}},\"size\":?}",
       "POST /metrics/_search\n{\"query\":{\"range\":{\"n\":{\"gte\":10,\"lt\":20}}},\"size\":3}",
       18717, "", 1797332039342954, 3},
      {"query", "GET _search", "logs", 44006, "", "pipeline-test",
       "GET /logs/_search?size=?",
       "GET /logs/_search?size=1",
       3635, "", 1797332039377935, 1},
      {"query", "POST _count", "logs", 44006, "", "pipeline-test",
       "POST /logs/_count {\"query\":{\"term\":{\"n\":?}}}",
       "POST /logs/_count\n{\"query\": {\"term\": {\"n\": 5}}}",
       3801, "", 1797332039377935, 0},
      {"query", "POST _search", "logs", 44012, "", "",
       "POST /logs/_search {\"query\":{\"match\":{\"message\":?}},\"size\":?}",
       "POST /logs/_search\n{\"query\": {\"match\": {\"message\": \"continue\"}}, \"size\": 1}",
       11771, "", 1797332039382382, 1},
};

TEST(EsHttpReplayTest, RecordedSessionGivesOneEventPerExchange) {
  for (tcp::CapSyncMode mode : {tcp::CapSync, tcp::CapAsync}) {
    SCOPED_TRACE(tcp::CapSyncModeName(mode));
    auto got = Replay(true, mode);
    // Connections run on tasks of their own in async mode: their events interleave.
    std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.origin < b.origin; });
    ASSERT_EQ(got.size(), std::size(kSession));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& e = got[i];
      const Want& w = kSession[i];
      EXPECT_EQ(e.action, w.action);
      EXPECT_EQ(e.verb, w.verb);
      EXPECT_EQ(e.database, w.database);
      EXPECT_EQ(e.origin, "127.0.0.1:" + std::to_string(w.clientPort));
      EXPECT_EQ(e.user, w.user);
      EXPECT_EQ(e.applicationName, w.app);
      EXPECT_EQ(e.digest, w.digest);
      EXPECT_FALSE(e.digestIsTruncated);
      EXPECT_EQ(e.queryId, telemetry::QueryIdOfText(w.digest));
      EXPECT_EQ(e.text, w.text);
      EXPECT_EQ(e.textEmptyReason, "");
      EXPECT_EQ(e.duration, std::chrono::microseconds(w.durationUs));
      EXPECT_EQ(e.error, w.error);
      EXPECT_EQ(e.timestamp.time_since_epoch(), std::chrono::microseconds(w.timestampUs));
      EXPECT_EQ(e.sentRows, w.sentRows);
      // The Basic credentials of the first connection carry the password "fixture-only".
      for (const std::string* field : {&e.user, &e.text, &e.digest, &e.applicationName, &e.error})
        EXPECT_EQ(field->find("fixture-only"), std::string::npos);
    }
  }
}

TEST(EsHttpReplayTest, OptionOffGivesNoEvent) {
  EXPECT_TRUE(Replay(false, tcp::CapSync).empty());
}


// The decoder fed by hand: a connection's two byte streams, cut into segments.
struct Fed {
  std::vector<EsHttpEventRecord> events;
  EsHttpExchangeDecoder decoder;
  explicit Fed(EsHttpSettings s = {})
      : decoder(s, [this](EsHttpEventRecord&& r) { events.push_back(std::move(r)); }) {}
  bool req(std::string_view s, int ms = 0) { return decoder.Request(at(ms), bytes(s)); }
  bool rsp(std::string_view s, int ms = 0) { return decoder.Response(at(ms), bytes(s)); }
  static capture::Timestamp at(int ms) { return capture::Timestamp(std::chrono::milliseconds(1000000 + ms)); }
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

std::string Response(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kSearch =
    "POST /logs/_search HTTP/1.1\r\nHost: es\r\nAuthorization: Basic Ym9iOnMzY3JldA==\r\n"  // bob:s3cret
    "User-Agent: curl/8.0\r\nX-Opaque-Id: report-7\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n"
    "10\r\n{\"query\":{\"term\"\r\n10\r\n:{\"user\":\"kimchy\r\n4\r\n\"}}}\r\n0\r\n\r\n"
    "HEAD /logs HTTP/1.1\r\nHost: es\r\n\r\n"
    "DELETE /logs/_doc/42?refresh=true HTTP/1.1\r\nHost: es\r\nAuthorization: Bearer abc\r\n\r\n";
const std::string kAnswers = Response(200, R"({"took":1,"hits":{"total":{"value":17,"relation":"eq"},"hits":[]}})") +
                             "HTTP/1.1 200 OK\r\nContent-Length: 512\r\n\r\n" +  // HEAD: no body follows
                             Response(404, R"({"error":{"type":"document_missing_exception"},"status":404})");

void ExpectAnswered(const std::vector<EsHttpEventRecord>& ev) {
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].verb, "POST _search");
  EXPECT_EQ(ev[0].user, "bob");
  EXPECT_EQ(ev[0].applicationName, "report-7");
  EXPECT_EQ(ev[0].digest, R"(POST /logs/_search {"query":{"term":{"user":?}}})");
  EXPECT_EQ(ev[0].text, "POST /logs/_search\n{\"query\":{\"term\":{\"user\":\"kimchy\"}}}");
  EXPECT_EQ(ev[0].sentRows, 17u);
  EXPECT_EQ(ev[1].action, "command");
  EXPECT_EQ(ev[1].verb, "HEAD _index");
  EXPECT_EQ(ev[2].action, "execute");
  EXPECT_EQ(ev[2].digest, "DELETE /logs/_doc/?" "?refresh=?");
  EXPECT_EQ(ev[2].user, "");
  EXPECT_EQ(ev[2].error, "404 document_missing_exception");
}

TEST(EsHttpDecoderTest, PipelinedExchangesInAnySegmentation) {
  for (size_t seg : {size_t(1), size_t(2), size_t(5), size_t(17), size_t(100), size_t(100000)}) {
    SCOPED_TRACE(seg);
    Fed f(EsHttpSettings{.streamLengthLimit = 0});  // single bytes would exceed any segment limit
    for (size_t i = 0; i < kSearch.size(); i += seg) ASSERT_TRUE(f.req(std::string_view(kSearch).substr(i, seg), 1));
    for (size_t i = 0; i < kAnswers.size(); i += seg) ASSERT_TRUE(f.rsp(std::string_view(kAnswers).substr(i, seg), 9));
    ExpectAnswered(f.events);
    EXPECT_EQ(f.events[0].timestamp, Fed::at(1));
    EXPECT_EQ(f.events[0].duration, 8ms);
    EXPECT_EQ(f.decoder.Pending(), 0u);
  }
}

std::string Gzip(std::string_view plain) {
  std::string out(plain.size() + 64, '\0');
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(EsHttpDecoderTest, ContinueGzipAndAnswerAtClose) {
  Fed f;
  std::string body = Gzip(R"({"index":{}})" "\n" R"({"a":1,"b":[1,2]})" "\n" R"({"index":{}})" "\n" R"({"a":2,"b":[3]})" "\n");
  ASSERT_TRUE(f.req("POST /_bulk HTTP/1.1\r\nContent-Encoding: gzip\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n", 0));
  ASSERT_TRUE(f.rsp("HTTP/1.1 100 Continue\r\n\r\n", 1));
  ASSERT_TRUE(f.req(body, 2));
  ASSERT_TRUE(f.rsp("HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n{\"error\":\"plain\"", 3));
  EXPECT_TRUE(f.events.empty());
  f.decoder.Clear();  // the answer ends with the connection
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].digest, "POST /_bulk {\"index\":{}}\n{\"a\":?,\"b\":[?]}");
  EXPECT_EQ(f.events[0].error, "500");
  EXPECT_EQ(f.events[0].duration, 3ms);
}

TEST(EsHttpDecoderTest, BadInputGivesUpTheExchangeOnly) {
  const std::string kGet = "GET /a/_count HTTP/1.1\r\n\r\n";
  const std::string kOk = Response(200, R"({"count":1})");
  struct Case {
    const char* name;
    std::function<void(Fed&)> before;  // what goes wrong first
    size_t events;                     // events after a good exchange follows
  };
  const Case cases[] = {
      {"garbage request", [&](Fed& f) { f.req("\x01\x02 not http\r\n\r\n"); f.rsp(kOk); f.decoder.RequestIncomplete(); }, 1},
      {"garbage response", [&](Fed& f) { f.req(kGet); f.rsp("HTTP/9 what\r\n\r\n"); f.decoder.ResponseIncomplete(); }, 1},
      {"answer without request", [&](Fed& f) { f.rsp(kOk); }, 1},
      {"request cut short", [&](Fed& f) { f.req("POST /a/_search HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"); f.decoder.RequestIncomplete(); }, 1},
      {"too many segments", [&](Fed& f) {
         f.req("POST /a/_search HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
         f.req("{");
         f.req("}}");
         f.rsp(kOk);
       }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f(EsHttpSettings{.streamLengthLimit = 2});
    c.before(f);
    ASSERT_TRUE(f.req(kGet));
    ASSERT_TRUE(f.rsp(kOk));
    ASSERT_EQ(f.events.size(), c.events);
    EXPECT_EQ(f.events.back().verb, "GET _count");
  }
}

TEST(EsHttpDecoderTest, TlsAndProtocolSwitchGiveUpTheConnection) {
  Fed tls;
  EXPECT_FALSE(tls.req(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  Fed ws;  // a request to switch protocols: what follows is not HTTP
  EXPECT_FALSE(ws.req("GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
}

TEST(EsHttpDigestTest, Endpoints) {
  struct Case {
    const char* method;
    const char* target;
    const char* action;
    const char* kind;
    const char* index;
    const char* digest;
  };
  const Case cases[] = {
      {"GET", "/", "command", "/", "", "GET /"},
      {"GET", "/logs-*,metrics/_search?q=a:b&size=3", "query", "_search", "logs-*,metrics", "GET /logs-*,metrics/_search?q=?&size=?"},
      {"POST", "/_search/scroll", "query", "_search", "", "POST /_search/scroll"},
      {"GET", "/_msearch", "query", "_msearch", "", "GET /_msearch"},
      {"PUT", "/logs/_doc/abc%20d", "execute", "_doc", "logs", "PUT /logs/_doc/?"},
      {"POST", "/logs/_update/9", "execute", "_update", "logs", "POST /logs/_update/?"},
      {"PUT", "/logs/_create/9", "execute", "_create", "logs", "PUT /logs/_create/?"},
      {"GET", "/logs/type/9", "query", "_doc", "logs", "GET /logs/?/?"},
      {"PUT", "/logs", "command", "_index", "logs", "PUT /logs"},
      {"GET", "/_cat/indices/logs?v", "command", "_cat", "", "GET /_cat/indices/?" "?v"},
      {"GET", "/_nodes/node-1/stats", "command", "_nodes", "", "GET /_nodes/node-1/?"},
      {"GET", "http://es:9200/logs/_count", "query", "_count", "logs", "GET /logs/_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto ep = eshttp::ClassifyEndpoint(c.method, c.target);
    EXPECT_EQ(ep.action, c.action);
    EXPECT_EQ(ep.kind, c.kind);
    EXPECT_EQ(ep.index, c.index);
    std::string d;
    eshttp::BoundedText out(d, 1000);
    eshttp::DigestTarget(c.method, c.target, ep, out);
    EXPECT_EQ(d, c.digest);
  }
}

TEST(EsHttpDigestTest, Bodies) {
  struct Case {
    const char* body;
    size_t limit;
    const char* digest;
    bool truncated;
  };
  const Case cases[] = {
      {R"({"query":{"bool":{"must":[{"term":{"a":1}},{"range":{"t":{"gte":"now-1d"}}}],"filter":[]}}})", 1000,
       R"({"query":{"bool":{"must":[{"term":{"a":?}},{"range":{"t":{"gte":?}}}],"filter":[]}}})", false},
      {R"({"ids":[1,2,3],"x":null,"y":true,"z":[[1],[2]]})", 1000, R"({"ids":[?],"x":?,"y":?,"z":[[?],[?]]})", false},
      {"{\"index\":{}}\n{\"a\":1}\n{\"index\":{}}\n{\"a\":2}\n{\"delete\":{\"_id\":3}}\n", 1000,
       "{\"index\":{}}\n{\"a\":?}\n{\"delete\":{\"_id\":?}}", false},
      {"not json at all", 1000, "?", false},
      {R"({"a":{"b":"unterminated)", 1000, "?", false},
      {R"({"query":{"match_all":{}}})", 10, R"({"query":{)", true},
      {"\"just a string\"", 1000, "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body, d;
    eshttp::PadForJson(body);
    eshttp::BoundedText out(d, c.limit);
    eshttp::DigestJsonBody(body, out);
    EXPECT_EQ(d, c.digest);
    EXPECT_EQ(out.truncated(), c.truncated);
  }
}

TEST(EsHttpDecoderTest, DigestAndTextLimits) {
  Fed f(EsHttpSettings{.maxDigestLength = 12, .maxTextLength = 22});
  std::string body = R"({"query":{"match":{"m":"h\u00e9llo"}}})";
  f.req("POST /l/_search HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  f.rsp(Response(200, "{}"));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].digest, "POST /l/_sea");
  EXPECT_TRUE(f.events[0].digestIsTruncated);
  EXPECT_EQ(f.events[0].queryId, telemetry::QueryIdOfText("POST /l/_sea"));
  EXPECT_EQ(f.events[0].text, "POST /l/_search\n{\"quer");

  Fed none(EsHttpSettings{.maxTextLength = 0});
  none.req("GET / HTTP/1.1\r\n\r\n");
  none.rsp(Response(200, "{}"));
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0].text, "");
  EXPECT_NE(none.events[0].textEmptyReason, "");
}

}  // namespace
}  // namespace qz::proto
