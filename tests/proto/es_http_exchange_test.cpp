// Query events of decoded Elasticsearch exchanges: a capture of the real client library against a
// search-server stand-in (tests/fixtures/es_query_session.pcap, recorded by record_es_capture.sh
// with es_query_session.py) replayed through the sniffer, and the decoder fed by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcap.h"
#include "proto/es_http_digest.h"
#include "proto/es_http_exchange.h"
#include "support/compress.h"
#include "tcp/connection_sniffer.h"
#include "telemetry/agent_common.h"

namespace qz::proto {
namespace {

using namespace std::chrono_literals;

// The events of a capture's exchanges. Their records' texts point into the events, which the
// result keeps.
struct Replayed {
  std::vector<query::QueryEventPtr> events;
  std::vector<EsHttpEventRecord> records;
};

Replayed Replay(bool queryEvents, tcp::CapSyncMode mode,
                const std::string& file = QZ_SOURCE_DIR "/tests/fixtures/es_query_session.pcap") {
  Replayed out;
  auto pcap = capture::Pcap::OpenOffline(file);
  EXPECT_TRUE(pcap.has_value());
  if (!pcap) return out;
  auto events = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueCapacity);
  std::thread drain([&] {
    while (auto e = events->recv()) {
      out.records.push_back(dynamic_cast<const EsHttpEvent&>(**e).record());
      out.events.push_back(std::move(*e));
    }
  });
  const net::TCPAddr server{*net::IP::Parse("127.0.0.1"), 9200};
  auto r = tcp::TcpConnectionSniffer::Setup(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap)),
                                            {.device = {.Name = "file", .Binds = {server}}},
                                            NewEsHandlerFactory(events, std::make_shared<http::Tally>(), queryEvents));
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
    {"command", "GET root", "", 43984, "alice", "elasticsearch-py", "GET /", "GET /", 33866, "", 1797332039184071, 0},
    {"execute", "PUT _doc", "logs", 43984, "alice", "elasticsearch-py",
     "PUT /logs/_doc/? {\"message\":?,\"level\":?,\"tags\":[?]}",
     "PUT /logs/_doc/7\n{\"message\":\"hello\",\"level\":\"info\",\"tags\":[\"a\",\"b\"]}", 1813, "", 1797332039233320,
     0},
    {"query", "POST _search", "logs", 43984, "alice", "elasticsearch-py",
     "POST /logs/_search {\"query\":{\"match\":{\"level\":?}},\"size\":?}",
     "POST /logs/_search\n{\"query\":{\"match\":{\"level\":\"info\"}},\"size\":2}", 5910, "", 1797332039235885, 2},
    {"query", "GET _doc", "logs", 43984, "alice", "elasticsearch-py", "GET /logs/_doc/?", "GET /logs/_doc/7", 332, "",
     1797332039242213, 0},
    {"execute", "POST _bulk", "logs", 43984, "alice", "elasticsearch-py",
     "POST /_bulk {\"index\":{\"_index\":?,\"_id\":?}}\n{\"message\":?,\"n\":?}",
     "POST /_bulk\n{\"index\":{\"_index\":\"logs\",\"_id\":\"8\"}}\n{\"message\":\"one\",\"n\":1}\n{\"index\":{\"_index\":\"logs\",\"_id\":\"9\"}}\n{\"message\":\"two\",\"n\":2}\n",
     23968, "", 1797332039258162, 0},
    {"query", "POST _search", "missing", 43984, "alice", "elasticsearch-py",
     "POST /missing/_search {\"query\":{\"match_all\":{}}}", "POST /missing/_search\n{\"query\":{\"match_all\":{}}}",
     2448, "404 index_not_found_exception", 1797332039282855, 0},
    {"query", "POST _search", "logs", 43984, "alice", "elasticsearch-py",
     "POST /logs/_search {\"query\":{\"bad\":{\"x\":?}}}", "POST /logs/_search\n{\"query\":{\"bad\":{\"x\":1}}}", 287,
     "400 parsing_exception", 1797332039286121, 0},
    {"query", "POST _count", "logs", 43984, "alice", "nightly-report", "POST /logs/_count", "POST /logs/_count", 6595,
     "", 1797332039286897, 0},
    {"command", "GET _cluster", "", 43984, "alice", "elasticsearch-py", "GET /_cluster/health", "GET /_cluster/health",
     20627, "", 1797332039302489, 0},
    {"command", "GET root", "", 43994, "", "elasticsearch-py", "GET /", "GET /", 16822, "", 1797332039325159, 0},
    {"query", "POST _search", "metrics", 43994, "", "elasticsearch-py",
     "POST /metrics/_search {\"query\":{\"range\":{\"n\":{\"gte\":?,\"lt\":?}}},\"size\":?}",
     "POST /metrics/_search\n{\"query\":{\"range\":{\"n\":{\"gte\":10,\"lt\":20}}},\"size\":3}", 18717, "",
     1797332039342954, 3},
    {"query", "GET _search", "logs", 44006, "", "pipeline-test", "GET /logs/_search?size=?", "GET /logs/_search?size=1",
     3635, "", 1797332039377935, 1},
    {"query", "POST _count", "logs", 44006, "", "pipeline-test", "POST /logs/_count {\"query\":{\"term\":{\"n\":?}}}",
     "POST /logs/_count\n{\"query\": {\"term\": {\"n\": 5}}}", 3801, "", 1797332039377935, 0},
    {"query", "POST _search", "logs", 44012, "", "",
     "POST /logs/_search {\"query\":{\"match\":{\"message\":?}},\"size\":?}",
     "POST /logs/_search\n{\"query\": {\"match\": {\"message\": \"continue\"}}, \"size\": 1}", 11771, "",
     1797332039382382, 1},
};

TEST(EsHttpReplayTest, RecordedSessionGivesOneEventPerExchange) {
  for (tcp::CapSyncMode mode : {tcp::CapSync, tcp::CapAsync}) {
    SCOPED_TRACE(tcp::CapSyncModeName(mode));
    Replayed replayed = Replay(true, mode);
    auto& got = replayed.records;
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
      for (const std::string_view* field : {&e.user, &e.text, &e.digest, &e.applicationName, &e.error})
        EXPECT_EQ(field->find("fixture-only"), std::string::npos);
    }
  }
}

// Connections met in mid-stream (made by tests/fixtures/make_es_streams.py into the build tree),
// through the sniffer as the agent runs it: the exchanges whose requests the capture holds.
TEST(EsHttpReplayTest, ConnectionsMetInMidStream) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> events;  // verb and rows, per connection in order
  } cases[] = {
      {"es_pickup",
       {{"GET _count", 0},
        {"POST _bulk", 0},
        {"POST _search", 2},
        {"GET root", 0},
        {"GET _count", 0},
        {"POST _bulk", 0},
        {"POST _search", 2},
        {"GET root", 0}}},
      {"es_lost_segment",
       {{"POST _search", 42}, {"GET _count", 0}, {"POST _bulk", 0}, {"POST _search", 2}, {"GET root", 0}}},
      {"es_big_answer", {{"POST _search", 250000}, {"GET _count", 0}}},
  };
  for (const auto& c : cases) {
    for (tcp::CapSyncMode mode : {tcp::CapSync, tcp::CapAsync}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(tcp::CapSyncModeName(mode)));
      Replayed replayed = Replay(true, mode, std::string(QZ_BINARY_DIR "/tests/fixtures/") + c.name + ".pcap");
      auto& got = replayed.records;
      std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.origin < b.origin; });
      std::vector<std::pair<std::string, uint64_t>> seen;
      for (const auto& e : got) seen.emplace_back(e.verb, e.sentRows);
      EXPECT_EQ(seen, c.events);
    }
  }
}

TEST(EsHttpReplayTest, OptionOffGivesNoEvent) { EXPECT_TRUE(Replay(false, tcp::CapSync).events.empty()); }

// The decoder fed by hand: a connection's two byte streams, cut into segments. Sequence numbers
// follow the bytes; each segment acknowledges all the other direction has sent so far.
struct Fed {
  std::vector<std::shared_ptr<const EsHttpEvent>> made;  // what the records' texts point into
  std::vector<EsHttpEventRecord> events;
  http::Tally tally;
  EsHttpExchangeDecoder decoder;
  uint32_t reqSeq = 4294967000u, rspSeq = 77;  // the request side wraps past 2^32
  explicit Fed(EsHttpSettings s = {})
      : decoder(s, tally, [this](const EsHttpEventRecord& r) {
          made.push_back(EsHttpEvent::Make(r));
          events.push_back(made.back()->record());
        }) {}
  bool req(std::string_view s, int ms = 0) {
    http::Segment seg{at(ms), reqSeq, rspSeq, bytes(s)};
    reqSeq += static_cast<uint32_t>(s.size());
    return decoder.Request(seg);
  }
  bool rsp(std::string_view s, int ms = 0) {
    http::Segment seg{at(ms), rspSeq, reqSeq, bytes(s)};
    rspSeq += static_cast<uint32_t>(s.size());
    return decoder.Response(seg);
  }
  // Segments the capture missed: their bytes went by unseen.
  void lostReq(size_t n) { reqSeq += static_cast<uint32_t>(n); }
  void lostRsp(size_t n) { rspSeq += static_cast<uint32_t>(n); }
  static capture::Timestamp at(int ms) { return capture::Timestamp(std::chrono::milliseconds(1000000 + ms)); }
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

std::string Response(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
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
  EXPECT_EQ(ev[2].digest,
            "DELETE /logs/_doc/?"
            "?refresh=?");
  EXPECT_EQ(ev[2].user, "");
  EXPECT_EQ(ev[2].error, "404 document_missing_exception");
}

TEST(EsHttpDecoderTest, PipelinedExchangesInAnySegmentation) {
  for (size_t seg : {size_t(1), size_t(2), size_t(5), size_t(17), size_t(100), size_t(100000)}) {
    SCOPED_TRACE(seg);
    Fed f;
    for (size_t i = 0; i < kSearch.size(); i += seg) ASSERT_TRUE(f.req(std::string_view(kSearch).substr(i, seg), 1));
    for (size_t i = 0; i < kAnswers.size(); i += seg) ASSERT_TRUE(f.rsp(std::string_view(kAnswers).substr(i, seg), 9));
    ExpectAnswered(f.events);
    EXPECT_EQ(f.events[0].timestamp, Fed::at(1));
    EXPECT_EQ(f.events[0].duration, 8ms);
    EXPECT_EQ(f.decoder.Pending(), 0u);
  }
}

std::string Gzip(std::string_view plain) { return qz::testing::Compress(plain, qz::testing::kGzipWindow); }

TEST(EsHttpDecoderTest, ContinueGzipAndAnswerAtClose) {
  Fed f;
  std::string body = Gzip(R"({"index":{}})"
                          "\n"
                          R"({"a":1,"b":[1,2]})"
                          "\n"
                          R"({"index":{}})"
                          "\n"
                          R"({"a":2,"b":[3]})"
                          "\n");
  ASSERT_TRUE(f.req("POST /_bulk HTTP/1.1\r\nContent-Encoding: gzip\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n",
                    0));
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
      {"garbage request",
       [&](Fed& f) {
         f.req("\x01\x02 not http\r\n\r\n");
         f.rsp(kOk);
         f.decoder.RequestIncomplete();
       },
       1},
      {"garbage response",
       [&](Fed& f) {
         f.req(kGet);
         f.rsp("HTTP/9 what\r\n\r\n");
         f.decoder.ResponseIncomplete();
       },
       1},
      {"answer without request", [&](Fed& f) { f.rsp(kOk); }, 1},
      {"request cut short",
       [&](Fed& f) {
         f.req("POST /a/_search HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
         f.decoder.RequestIncomplete();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f;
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
      {"GET", "/", "command", "root", "", "GET /"},
      {"GET", "/logs-*,metrics/_search?q=a:b&size=3", "query", "_search", "logs-*,metrics",
       "GET /logs-*,metrics/_search?q=?&size=?"},
      {"POST", "/_search/scroll", "query", "_search", "", "POST /_search/scroll"},
      {"GET", "/_msearch", "query", "_msearch", "", "GET /_msearch"},
      {"PUT", "/logs/_doc/abc%20d", "execute", "_doc", "logs", "PUT /logs/_doc/?"},
      {"POST", "/logs/_update/9", "execute", "_update", "logs", "POST /logs/_update/?"},
      {"PUT", "/logs/_create/9", "execute", "_create", "logs", "PUT /logs/_create/?"},
      {"GET", "/logs/type/9", "query", "_doc", "logs", "GET /logs/?/?"},
      {"PUT", "/logs", "command", "_index", "logs", "PUT /logs"},
      {"GET", "/_cat/indices/logs?v", "command", "_cat", "",
       "GET /_cat/indices/?"
       "?v"},
      {"GET", "/_nodes/node-1/stats", "command", "_nodes", "", "GET /_nodes/node-1/?"},
      {"GET", "http://es:9200/logs/_count", "query", "_count", "logs", "GET /logs/_count"},
      {"GET", "/logs/_search#hits", "query", "_search", "logs", "GET /logs/_search"},
      {"GET", "/logs/_doc/7#x?y", "query", "_doc", "logs", "GET /logs/_doc/??y"},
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

// Every named endpoint and namespace is told apart from its near misses (a prefix, a longer
// name, a different last letter) whatever table it is looked up in.
TEST(EsHttpDigestTest, NamedSegments) {
  const char* reads[] = {"_search",       "_count",      "_msearch",  "_mget",      "_explain",       "_termvectors",
                         "_mtermvectors", "_field_caps", "_validate", "_source",    "_sql",           "_async_search",
                         "_knn_search",   "_terms_enum", "_eql",      "_rank_eval", "_search_shards", "_pit"};
  const char* writes[] = {"_bulk", "_update", "_create", "_delete_by_query", "_update_by_query", "_reindex"};
  const char* namespaces[] = {"_cat",
                              "_cluster",
                              "_nodes",
                              "_tasks",
                              "_ingest",
                              "_snapshot",
                              "_ilm",
                              "_security",
                              "_license",
                              "_index_template",
                              "_component_template",
                              "_template",
                              "_search",
                              "_stats",
                              "_ml",
                              "_transform",
                              "_xpack",
                              "_slm",
                              "_ccr",
                              "_data_stream",
                              "_migration",
                              "_autoscaling",
                              "_sql"};
  auto action = [](std::string_view kind) {
    return std::string(eshttp::ClassifyEndpoint("POST", "/logs/" + std::string(kind)).action);
  };
  auto target = [](std::string_view segment) {
    const std::string path = "/" + std::string(segment) + "/x";
    const eshttp::Endpoint ep = eshttp::ClassifyEndpoint("GET", path);
    std::string d;
    eshttp::BoundedText out(d, 1000);
    eshttp::DigestTarget("GET", path, ep, out);
    return d;
  };
  for (std::string_view name : reads) {
    SCOPED_TRACE(name);
    EXPECT_EQ(action(name), "query");
  }
  for (std::string_view name : writes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(action(name), "execute");
  }
  for (std::string_view name : namespaces) {
    SCOPED_TRACE(name);
    EXPECT_EQ(target(name), "GET /" + std::string(name) + "/x");
  }
  // Near misses of the names above are administrative commands, and their next segment a literal.
  for (std::string_view miss : {"_", "_s", "_searc", "_searchx", "_bulq", "_cats", "_ca", "_doc_", "_pi"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(action(miss), "command");
    EXPECT_EQ(target(miss), "GET /" + std::string(miss) + "/?");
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
      // The limit just at the end of the shape, one byte short of it, and inside a stream's
      // second document.
      {R"({"a":1})", 7, R"({"a":?})", false},
      {R"({"a":1})", 6, R"({"a":?)", true},
      {"{\"a\":1}\n{\"b\":2}\n", 9, "{\"a\":?}\n{", true},
      {"{\"a\":1}\n{\"b\":2}\n", 15, "{\"a\":?}\n{\"b\":?}", false},
      {R"([{"a":1},{"b":[1,{"c":2}]},[]])", 1000, R"([{"a":?},{"b":[?,{"c":?}]},[]])", false},
      // Lines that are not one document each: one spread over lines, two on one line, CRLF and
      // blank lines, a bad line after good ones. The shapes read before are not kept twice.
      {"{\n  \"query\": {\"match_all\": {}}\n}\n", 1000, R"({"query":{"match_all":{}}})", false},
      {"{\"a\":1}\n{\"b\":\n 2}\n{\"a\":3}\n", 1000, "{\"a\":?}\n{\"b\":?}", false},
      {"{\"a\":1} {\"b\":2}\n{\"c\":3}\n", 1000, "{\"a\":?}\n{\"b\":?}\n{\"c\":?}", false},
      {"\r\n{\"a\":1}\r\n\r\n  {\"b\":[1]}\r\n", 1000, "{\"a\":?}\n{\"b\":[?]}", false},
      {"{\"a\":1}\n{\"b\":2}\nnot json\n{\"c\":3}\n", 1000, "{\"a\":?}\n{\"b\":?}", false},
      {"{\"a\":1}\n{\"b\":2}\n{\"c\":\n", 1000, "{\"a\":?}\n{\"b\":?}", false},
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

// The one-pass reader against simdjson's parse, on bodies at the edges of what it vouches for
// (escapes, bytes above 0x7f, numbers, nesting, literals) and bodies that are not JSON, each under
// several limits: the digests and their truncation agree.
TEST(EsHttpDigestTest, OnePassReaderAgreesWithTheParser) {
  const std::string deep = std::string(70, '[') + "1" + std::string(70, ']');
  // Bodies longer than a document's shape may be, read with the shape's bounds checked: an array
  // of literals taken back to its bracket, a shape cut at its longest, a stream whose first
  // documents are checked and whose last are not.
  std::string longList = "[", manyKeys = "{", longStream;
  for (int i = 0; i < 40000; ++i) longList += std::to_string(i) + ",";
  longList += "0]";
  for (int i = 0; i < 10000; ++i) manyKeys += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  manyKeys += "\"z\":{}}";
  for (int i = 0; i < 4000; ++i)
    longStream += "{\"index\":{\"_id\":" + std::to_string(i) + "}}\n{\"a\":[1,2,{\"b\":null}]}\n";
  longStream += "{\"c\":[]}\n";
  const std::string bodies[] = {
      longList,
      manyKeys,
      longStream,
      "{\"a\":[1,2,3],\"b\":[],\"c\":[[],[1]],\"d\":[1,{\"e\":2},3,[4]]}",
      " [ ] ",
      "{ \"a\" :\t[ 1 ,\r\n 2 ] , \"b\" : { } }",
      std::string("{\"a\":1,\0\"b\":2}", 14),
      std::string("{\"a\":\0}", 7),
      R"({"a":"x\"y\\z\/\n\t","b":-0.5e-3,"c":[true,false,null],"d":{}})",
      R"({"k\"ey":1})",
      R"({"a":"\u00e9"})",
      "{\"a\":\"h\xc3\xa9llo\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\x01\"}",
      R"({"n":12345678901234567890})",
      R"({"n":123456789012345678})",
      R"({"n":1e400})",
      R"({"n":1.5E+10,"m":0,"o":-0})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":-})",
      R"({"a":tru})",
      R"({"a":nulll})",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({"a":1}})",
      R"([[1,2],3,{"b":[4,[5]]},6])",
      R"([1,2,[3],4])",
      R"([[],[[]],{}])",
      "  \r\n{ \"a\" : [ 1 , 2 ] }\r\n  ",
      "{\"a\":1}{\"b\":2}[3]",
      "{\"a\":1}\n{\"a\":2}\n{\"b\":[{\"c\":1}]}\n",
      "{\"a\":1}\n\"text\"\n",
      "{\"a\":1}\n{\"b\":\"\xff\"}\n",
      deep,
      "[]",
      "{}",
      "   ",
      "",
  };
  for (const std::string& body : bodies) {
    for (size_t limit : {1000, 40, 9, 1}) {
      SCOPED_TRACE(body + " limit " + std::to_string(limit));
      std::string padded = body, read, parsed;
      eshttp::PadForJson(padded);
      eshttp::BoundedText a(read, limit), b(parsed, limit);
      eshttp::DigestJsonBody(padded, a);
      eshttp::DigestJsonBodyParsed(padded, b);
      EXPECT_EQ(read, parsed);
      EXPECT_EQ(a.truncated(), b.truncated());
    }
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
  // Cut past the limit: the sampler sees a text longer than it takes, and marks it truncated.
  EXPECT_EQ(f.events[0].text, "POST /l/_search\n{\"query\":{");
  EXPECT_GT(f.events[0].text.size(), 22u);

  Fed none(EsHttpSettings{.maxTextLength = 0});
  none.req("GET / HTTP/1.1\r\n\r\n");
  none.rsp(Response(200, "{}"));
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0].text, "");
  EXPECT_NE(none.events[0].textEmptyReason, "");
}

// Two good exchanges: what must come out after whatever went wrong before them.
void FollowWithGoodExchanges(Fed& f) {
  const std::string body = R"({"query":{"match":{"level":"warn"}}})";
  ASSERT_TRUE(
      f.req("POST /logs/_search HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 100));
  ASSERT_TRUE(f.rsp(Response(200, R"({"took":2,"hits":{"total":{"value":7,"relation":"eq"},"hits":[]}})"), 104));
  ASSERT_TRUE(f.req("GET /logs/_count HTTP/1.1\r\n\r\n", 110));
  ASSERT_TRUE(f.rsp(Response(200, R"({"count":7})"), 111));
}

TEST(EsHttpDecoderTest, FollowsTheConnectionAfterAPickUpOrALoss) {
  const std::string kHits =
      R"({"took":1,"hits":{"total":{"value":42,"relation":"eq"},"hits":[)" + std::string(3000, ' ') + "]}}";
  const std::string kSearch = "POST /logs/_search HTTP/1.1\r\nContent-Length: 40\r\n\r\n" +
                              std::string(R"({"query":{"match":{"message":"abcdef"}}})");
  struct Case {
    const char* name;
    std::function<void(Fed&)> before;
    size_t events;     // from `before`: the exchanges that still gave their event
    uint64_t skipped;  // exchanges counted as not followed
    uint64_t resyncs;  // times a direction lost step
  };
  const Case cases[] = {
      {"joined mid-request body",
       [](Fed& f) {
         f.req(R"(:"info"}}],"size":3})", 0);
         f.rsp(Response(200, R"({"hits":{"total":3}})"), 1);
       },
       0, 1, 1},
      {"joined mid-request head",
       [](Fed& f) {
         f.req("Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 0);
         f.rsp(Response(200, "{}"), 1);
       },
       0, 1, 1},
      {"joined mid-response body", [&](Fed& f) { f.rsp(kHits.substr(100), 1); }, 0, 0, 1},
      {"joined inside a chunked response", [](Fed& f) { f.rsp("a\r\n0123456789\r\n0\r\n\r\n", 1); }, 0, 0, 1},
      {"lost segment in a request's head",
       [](Fed& f) {
         f.req("POST /logs/_sea", 0);
         f.lostReq(30);
         f.req("Length: 2\r\n\r\n{}", 0);
         f.rsp(Response(200, "{}"), 1);
       },
       0, 1, 1},
      {"lost segment in an answer's body",
       [&](Fed& f) {
         std::string a = Response(200, kHits);
         f.req(kSearch, 0);
         f.rsp(a.substr(0, 200), 1);
         f.lostRsp(1000);
         f.rsp(a.substr(1200), 2);
       },
       1, 0, 0},
      {"lost segment in a chunk of an answer",
       [&](Fed& f) {
         std::string a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         a += fmt::format("{:x}\r\n", kHits.size()) + kHits + "\r\n0\r\n\r\n";
         f.req(kSearch, 0);
         f.rsp(a.substr(0, 300), 1);
         f.lostRsp(2000);
         f.rsp(a.substr(2300), 2);
       },
       1, 0, 0},
      {"lost segment in a request's body",
       [&](Fed& f) {
         f.req(kSearch.substr(0, kSearch.size() - 20), 0);
         f.lostReq(10);
         f.req(kSearch.substr(kSearch.size() - 10), 0);
         f.rsp(Response(200, kHits), 2);
       },
       1, 0, 0},
      {"lost answer",
       [&](Fed& f) {
         f.req(kSearch, 0);
         f.lostRsp(Response(200, kHits).size());
       },
       0, 1, 0},
      {"lost request",
       [&](Fed& f) {
         f.lostReq(kSearch.size());
         f.rsp(Response(200, kHits), 1);
       },
       0, 1, 0},
      {"reordered first segments of an answer",
       [&](Fed& f) {
         f.req(kSearch, 0);
         const std::string a = Response(200, kHits);
         const uint32_t rsp = f.rspSeq;
         f.rspSeq = rsp + 500;
         f.rsp(a.substr(500), 2);
         f.rspSeq = rsp;
         f.rsp(a.substr(0, 500), 1);
         f.rspSeq = rsp + static_cast<uint32_t>(a.size());
       },
       1, 0, 0},
      {"retransmitted and overlapping segments",
       [&](Fed& f) {
         f.req(kSearch.substr(0, 30), 0);
         f.reqSeq -= 30;
         f.req(kSearch.substr(0, 50), 0);  // again, and more
         f.reqSeq -= 10;
         f.req(kSearch.substr(40), 0);
         std::string a = Response(200, kHits);
         f.rsp(a.substr(0, 500), 1);
         f.rspSeq -= 500;
         f.rsp(a, 2);
       },
       1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f;
    const EsDecoderCounts before = EsDecoderTotals(f.tally);
    c.before(f);
    ASSERT_EQ(f.events.size(), c.events);
    FollowWithGoodExchanges(f);
    const EsDecoderCounts after = EsDecoderTotals(f.tally);
    EXPECT_EQ(after.skipped - before.skipped, c.skipped);
    EXPECT_EQ(after.resyncs - before.resyncs, c.resyncs);
    ASSERT_EQ(f.events.size(), c.events + 2);
    for (size_t i = 0; i < c.events; ++i) {
      // Stepped over: time, status and hit total still known; the cut body is said to be cut.
      EXPECT_EQ(f.events[i].verb, "POST _search");
      EXPECT_EQ(f.events[i].error, "");
      EXPECT_EQ(f.events[i].sentRows, 42u);
      EXPECT_EQ(f.events[i].timestamp, Fed::at(0));
      EXPECT_EQ(f.events[i].duration, 2ms);
    }
    EXPECT_EQ(f.events[c.events].verb, "POST _search");
    EXPECT_EQ(f.events[c.events].sentRows, 7u);
    EXPECT_EQ(f.events[c.events].duration, 4ms);
    EXPECT_EQ(f.events[c.events + 1].verb, "GET _count");
    EXPECT_EQ(f.decoder.Pending(), 0u);
  }
}

TEST(EsHttpDecoderTest, ABodyCutByALossIsMarked) {
  Fed f;
  const std::string body = R"({"query":{"match":{"message":"abcdef"}}})";
  f.req("POST /logs/_search HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + body.substr(0, 20));
  f.lostReq(10);
  f.req(body.substr(30));
  f.rsp(Response(200, "{}"));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.events[0].digestIsTruncated);
  // Too short to pass for a cut text: none at all, and why.
  EXPECT_EQ(f.events[0].text, "");
  EXPECT_EQ(f.events[0].textEmptyReason, "request body not captured whole");
}

TEST(EsHttpDecoderTest, ABigAnswerIsCountedWithItsRowsAndKeptInPart) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    std::string docs;
    while (docs.size() < 1300000) docs += R"({"_id":"1","_source":{"message":"a log line of some length"}},)";
    const std::string body =
        R"({"took":9,"timed_out":false,"hits":{"total":{"value":250000,"relation":"eq"},"hits":[)" + docs + R"({}]}})";
    std::string answer;
    if (chunked) {
      answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 8000) {
        const std::string part = body.substr(at, 8000);
        answer += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
      }
      answer += "0\r\n\r\n";
    } else {
      answer = Response(200, body);
    }
    Fed f;
    const int64_t base = http::MessageCharge::InUse();
    int64_t peak = 0;
    f.req("POST /logs/_search HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 0);
    size_t segments = 0;
    for (size_t at = 0; at < answer.size(); at += 1100, ++segments) {
      ASSERT_TRUE(f.rsp(std::string_view(answer).substr(at, 1100), 50));
      peak = std::max(peak, http::MessageCharge::InUse() - base);
    }
    EXPECT_GT(segments, 1000u);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].sentRows, 250000u);
    EXPECT_EQ(f.events[0].duration, 50ms);
    // Only the answer's first bytes were kept, and given back once it was done.
    EXPECT_LE(peak, static_cast<int64_t>(EsHttpExchangeDecoder::kKeptAnswer + 1024));
    EXPECT_EQ(http::MessageCharge::InUse(), base);
  }
}

TEST(EsHttpDecoderTest, KeptBodiesOfAllConnectionsStayWithinTheBudget) {
  // Connections each waiting with a 1 MiB request: together more than the budget allows.
  const std::string body = "{\"a\":\"" + std::string(EsHttpExchangeDecoder::kMaxKeptBody - 8, 'x') + "\"}";
  const std::string request =
      "POST /logs/_doc/1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int64_t base = http::MessageCharge::InUse();
  const size_t n = http::MessageCharge::kBudget / EsHttpExchangeDecoder::kMaxKeptBody + 8;
  std::vector<std::unique_ptr<Fed>> conns;
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<Fed>(EsHttpSettings{.maxTextLength = 16}));
    conns.back()->req(request);
    EXPECT_LE(http::MessageCharge::InUse(), http::MessageCharge::kBudget);
  }
  size_t cut = 0;
  for (auto& f : conns) {
    f->rsp(Response(201, "{}"));
    ASSERT_EQ(f->events.size(), 1u);
    EXPECT_EQ(f->events[0].verb, "POST _doc");
    cut += f->events[0].digestIsTruncated;
  }
  EXPECT_GE(cut, 8u);  // those past the budget: cut, still counted
  EXPECT_EQ(http::MessageCharge::InUse(), base);
}

TEST(EsHttpDigestTest, AnswersReadInPart) {
  const std::string full =
      R"({"took":3,"_shards":{"total":5,"note":"a \"}\" in a string"},"hits":{"total":{"value":123,"relation":"eq"},"max_score":1,"hits":[{"_source":{"a":1}}]}})";
  struct Case {
    std::string body;
    uint64_t hits;
    const char* error;
  } cases[] = {
      {full, 123, ""},
      {full.substr(0, full.find("max_score")), 123, ""},
      {full.substr(0, full.find("123") + 2), 0, ""},  // "12" may go on
      {full.substr(0, full.find("hits")), 0, ""},
      {R"({"hits":{"total":9,"hits":[)", 9, ""},
      {R"({"error":{"root_cause":[{"type":"x"}],"type":"search_phase_execution_exception","reason":"all)", 0,
       "search_phase_execution_exception"},
      {R"({"error":"plain"})", 0, ""},
      {"[1,2]", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto facts = eshttp::ReadResponseBody(c.body);
    EXPECT_EQ(facts.hits, c.hits);
    EXPECT_EQ(facts.errorType, c.error);
  }
}

// The index is read in place when the first line is plain; escaped names, bytes above 0x7f and
// lines that are not one JSON object go to the parser, whose answer it must give in any case.
TEST(EsHttpDigestTest, FirstActionIndex) {
  const std::pair<const char*, const char*> cases[] = {
      {"  {\"create\":{\"_id\":\"1\",\"_index\":\"x\"}}\r\n{}\n", "x"},
      {"{\"index\":{\"_index\":\"a\\\"b\"}}\n", "a\"b"},
      {"{\"index\":{\"_index\":\"caf\xc3\xa9\"}}\n", "caf\xc3\xa9"},
      {"{\"index\":{\"_index\":1}}\n", ""},
      {"{\"index\":{\"_index\":\"a\"}} x\n", ""},
      {"{\"index\":{\"_index\":\"a\"}\n}\n", ""},
      {"{\"index\":[\"a\",2]}\n", ""},
      {"{\"index\":[\"\",\"b\"]}\n", "b"},
      {"{\"index\":[]}\n", ""},
      {"{\"x\":1,\"index\":\"logs\"}\n", "logs"},
      {"{\"x\":{},\"index\":\"logs\"}\n", ""},
      {"{\"index\":\"a\",\"index\":\"b\"}\n", "a"},
      {"{\"ind\\u0065x\":\"logs\"}\n", "logs"},
      {"[\"index\"]\n", ""},
      {"", ""},
      {"{\"index\":{\"_index\":\"orders\",\"_id\":\"1\"}}\n{\"a\":1}\n{\"index\":{\"_index\":\"other\"}}\n", "orders"},
      {"\n{\"delete\":{\"_index\":\"old\",\"_id\":\"1\"}}\n", "old"},
      {"{\"index\":{}}\n{\"a\":1}\n", ""},
      {"{\"index\":\"logs\"}\n{\"query\":{}}\n", "logs"},
      {"{\"index\":[\"logs\",\"metrics\"]}\n{}\n", "logs,metrics"},
      {"{}\n{\"query\":{}}\n", ""},
      {"not json\n", ""},
  };
  for (const auto& [body, index] : cases) {
    SCOPED_TRACE(body);
    std::string padded = body;
    eshttp::PadForJson(padded);
    EXPECT_EQ(eshttp::FirstActionIndex(padded), index);
    EXPECT_EQ(eshttp::FirstActionIndexParsed(padded), index);
  }
}

}  // namespace
}  // namespace qz::proto
