// Query events of decoded Elasticsearch exchanges: a capture of the real client library against a
// search-server stand-in (tests/fixtures/es_query_session.pcap, recorded by record_es_capture.sh
// with es_query_session.py) replayed through the sniffer, and the decoder fed by hand.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qz::proto
