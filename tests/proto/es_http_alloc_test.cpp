// Counts what the query-event handler allocates per event once its connections are warm: searches
// and bulk writes as the client library sends them, answered by multi-segment responses, offered
// packet by packet as the sniffer offers them, while every global operator new is counted. What
// remains is what the events themselves hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "proto/es_http_exchange.h"
#include "tcp/tcp_reader.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* countedAlloc(size_t n, size_t align = 0) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p =
      align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) { return countedAlloc(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return countedAlloc(n, size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace qz::proto {
namespace {

constexpr size_t kSegment = 1448;

std::string search(int i) {
  std::string body = "{\"query\":{\"term\":{\"user.id\":\"u" + std::to_string(i) + "\"}},\"size\":10}";
  return "POST /logs-2026.12/_search HTTP/1.1\r\nHost: 10.0.0.5:9200\r\nUser-Agent: elasticsearch-py/7.17.6\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bulk(int i) {
  std::string body;
  for (int k = 0; k < 4; ++k) {
    body += "{\"index\":{\"_index\":\"orders\",\"_id\":\"" + std::to_string(i * 10 + k) + "\"}}\n";
    body += "{\"order\":" + std::to_string(k) + ",\"lines\":[{\"sku\":\"s1\",\"qty\":2}],\"total\":31.5}\n";
  }
  return "POST /_bulk HTTP/1.1\r\nHost: 10.0.0.5:9200\r\nUser-Agent: elasticsearch-py/7.17.6\r\n"
         "Content-Type: application/x-ndjson\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answer(int hits) {
  std::string body = "{\"took\":3,\"timed_out\":false,\"hits\":{\"total\":{\"value\":" + std::to_string(hits) +
                     ",\"relation\":\"eq\"},\"hits\":[";
  for (int i = 0; i < hits; ++i) {
    body += (i ? "," : "");
    body += "{\"_index\":\"logs-2026.12\",\"_id\":\"" + std::to_string(i) +
            "\",\"_score\":1.0,\"_source\":{\"message\":\"GET /api/v1/items 200 12ms\",\"host\":\"web-1\"}}";
  }
  body += "]}}";
  return "HTTP/1.1 200 OK\r\nX-elastic-product: Elasticsearch\r\ncontent-type: application/json; charset=UTF-8\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Offers `bytes` to the handler in segments, each as the sniffer offers a packet that arrives at
// an empty stream: in sequence from `seq` on, acknowledging `ack`.
void offer(EsHttpConnectionState& h, capture::TcpPacket& p, bool request, const std::string& bytes, uint32_t& seq,
           uint32_t ack) {
  for (size_t at = 0; at < bytes.size(); at += kSegment) {
    p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                         std::min(kSegment, bytes.size() - at));
    p.Seq = seq;
    p.AckSeq = ack;
    seq += static_cast<uint32_t>(p.Payload.size());
    p.Timestamp += std::chrono::microseconds(50);
    auto packet = tcp::StreamPacket::Borrowed(&p);
    tcp::TcpReader reader(packet);
    auto r = request ? h.OnRequest(p.Timestamp, &reader) : h.OnResponse(p.Timestamp, &reader);
    ASSERT_EQ(r, tcp::DecoderDone);
  }
}

TEST(EsHttpAllocTest, EventsAllocateOnlyWhatTheyHold) {
  counting = true;
  auto* probe = new std::vector<int>(100);
  counting = false;
  delete probe;
  ASSERT_GE(allocations.load(), 1);

  constexpr int kConns = 8, kWarm = 4, kRounds = 50;
  auto events = std::make_shared<query::QueryEventChan>(kConns * kRounds * 2 + 64);
  std::vector<std::unique_ptr<EsHttpConnectionState>> conns;
  auto tally = std::make_shared<http::Tally>();
  for (int c = 0; c < kConns; ++c)
    conns.push_back(std::make_unique<EsHttpConnectionState>(events, tally, EsHttpSettings{}));
  // Every message of the rounds made before counting: the test's own strings are not counted.
  std::vector<std::string> requests, responses;
  for (int round = 0; round < kWarm + kRounds; ++round) {
    requests.push_back(round % 2 ? bulk(round) : search(round));
    // Warm rounds see every size: a buffer that grows to a body larger than any before is no cost
    // per event.
    responses.push_back(answer(round % 2 ? 1 : 5 + 7 * (round / 2 % 2)));
  }
  capture::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0901010A;
  p.Source = 40000;

  std::vector<uint32_t> reqSeq(kConns, 1000), rspSeq(kConns, 90000);

  std::vector<query::QueryEventPtr> got;
  got.reserve(kConns * (kWarm + kRounds));
  long counted = 0;
  for (int round = 0; round < kWarm + kRounds; ++round) {
    if (round == kWarm) {
      while (auto e = events->tryRecv()) got.push_back(std::move(*e));
      allocations = 0;
      counting = true;
    }
    for (size_t c = 0; c < conns.size(); ++c) {
      offer(*conns[c], p, true, requests[round], reqSeq[c], rspSeq[c]);
      offer(*conns[c], p, false, responses[round], rspSeq[c], reqSeq[c]);
    }
    if (counting) counted += kConns;
  }
  counting = false;
  const long perEvent100 = allocations.load() * 100 / counted;
  std::printf("allocations per event: %ld.%02ld over %ld events\n", perEvent100 / 100, perEvent100 % 100, counted);

  size_t queued = events->size();
  while (auto e = events->tryRecv()) got.push_back(std::move(*e));
  ASSERT_EQ(queued, size_t(counted));
  const auto& searchEvent = dynamic_cast<const EsHttpEvent&>(*got[kConns * kWarm]).record();
  EXPECT_EQ(searchEvent.verb, "POST _search");
  EXPECT_EQ(searchEvent.sentRows, 5u);
  EXPECT_EQ(searchEvent.applicationName, "elasticsearch-py");
  const auto& bulkEvent = dynamic_cast<const EsHttpEvent&>(*got.back()).record();
  EXPECT_EQ(bulkEvent.verb, "POST _bulk");
  EXPECT_EQ(bulkEvent.digest.find("POST /_bulk {\"index\":{"), 0u) << bulkEvent.digest;
  // One: the event's block, which holds the shared count, the record and all its texts; the
  // queue's blocks come to a fraction of one per event.
  EXPECT_LE(perEvent100, 110);
}

}  // namespace
}  // namespace qz::proto
