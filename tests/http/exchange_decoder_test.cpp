// HTTP/1 exchanges as a consumer receives them: the decoder fed a connection's two byte streams in
// segments of several sizes, with a consumer that records what it is handed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange_decoder.h"
#include "http/fields.h"
#include "support/compress.h"

namespace qz::http {
namespace {

using namespace std::chrono_literals;

struct Exchange {
  std::string method, target, user, body;
  bool readable = true, cut = false;
  int status = 0;
  std::string answer;  // the response body
  std::chrono::nanoseconds duration{};
  bool operator==(const Exchange&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Exchange& e) {
  return os << "{" << e.method << " " << e.target << " user=" << e.user << " body=" << e.body
            << " readable=" << e.readable << " cut=" << e.cut << " status=" << e.status << " answer=" << e.answer
            << " duration=" << e.duration.count() << "ns}";
}

// Keeps the user named by an "X-User" field and the order of the request fields (of all of them,
// or of those it names); wants answer bodies when told to.
class Recorder final : public ExchangeConsumer {
 public:
  bool wantAnswers = true;
  const FieldSet* named = nullptr;
  std::vector<std::string> fields;  // "name=value" of every request field handed on, in order
  std::vector<Exchange> exchanges;
  size_t uncharged = 0;  // bytes of body buffers held beyond their messages' charges

  const FieldSet* RequestFields() const override { return named; }
  void OnRequestField(Message& request, std::string_view name, std::string_view value) override {
    fields.push_back(std::string(name) + "=" + std::string(value));
    if (EqualsNoCase(name, "x-user")) request.user.assign(value);
  }
  bool WantsResponseBody(const Message&, int) override { return wantAnswers; }
  void OnExchange(Message& req, bool readable, Message& rsp, int status, Timestamp end) override {
    exchanges.push_back({std::string(MethodName(req.method)), req.target, req.user, req.body, readable, req.cut, status,
                         rsp.body, end - req.ts});
    for (const Message* m : {&req, &rsp})
      if (m->body.capacity() > std::string().capacity() && m->body.capacity() > m->charge.bytes())
        uncharged += m->body.capacity() - m->charge.bytes();
  }
};

// A connection's two directions: sequence numbers follow the bytes, and each segment acknowledges
// all that the other direction has sent so far.
struct Connection {
  Recorder recorder;
  Tally tally;
  std::optional<ExchangeDecoder> decoder;      // closed before the recorder and the tally go
  uint32_t reqSeq = 4294967000u, rspSeq = 77;  // the request side wraps past 2^32
  // The fields the recorder names are asked for when the decoder is made.
  explicit Connection(Limits limits = {1024, 1024, 0}, const FieldSet* named = nullptr) {
    recorder.named = named;
    decoder.emplace(recorder, limits, tally);
  }

  static Timestamp at(int ms) { return Timestamp(std::chrono::milliseconds(1000000 + ms)); }
  bool send(bool request, std::string_view bytes, size_t segment, int ms) {
    for (size_t i = 0; i < bytes.size(); i += segment) {
      std::string_view part = bytes.substr(i, segment);
      uint32_t& seq = request ? reqSeq : rspSeq;
      Segment s{at(ms), seq, request ? rspSeq : reqSeq, {reinterpret_cast<const uint8_t*>(part.data()), part.size()}};
      seq += static_cast<uint32_t>(part.size());
      if (!(request ? decoder->Request(s) : decoder->Response(s))) return false;
    }
    return true;
  }
};

std::string WithBody(std::string head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(ExchangeDecoderTest, ExchangesInAnySegmentation) {
  const std::string gzipped = qz::testing::Compress(R"({"q":"gzip"})", qz::testing::kGzipWindow);
  const std::string deflated = qz::testing::Compress(R"({"q":"deflate"})", qz::testing::kDeflateWindow);
  struct Case {
    const char* name;
    std::string requests, responses;
    std::vector<Exchange> want;
    Limits limits = {1024, 1024, 0};
    bool wantAnswers = true;
  };
  const Case cases[] = {
      {"pipelined: length, chunks, HEAD",
       WithBody("POST /a HTTP/1.1\r\nX-User: ann\r\n", "abc") +
           "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n"
           "HEAD /c HTTP/1.1\r\nX-User: cy\r\n\r\n",
       WithBody("HTTP/1.1 200 OK\r\n", "one") + "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "2\r\ntw\r\n1\r\no\r\n0\r\n\r\n"
                                                "HTTP/1.1 200 OK\r\nContent-Length: 512\r\n\r\n",  // HEAD: no body
       {{"POST", "/a", "ann", "abc", true, false, 200, "one", 8ms},
        {"PUT", "/b", "", "xyz12", true, false, 201, "two", 8ms},
        {"HEAD", "/c", "cy", "", true, false, 200, "", 8ms}}},
      {"100-continue: the final answer pairs",
       WithBody("POST /up HTTP/1.1\r\nExpect: 100-continue\r\n", "data"),
       "HTTP/1.1 100 Continue\r\n\r\n" + WithBody("HTTP/1.1 201 Created\r\n", "ok"),
       {{"POST", "/up", "", "data", true, false, 201, "ok", 8ms}}},
      {"bodies inflated",
       WithBody("POST /g HTTP/1.1\r\nContent-Encoding: gzip\r\n", gzipped) +
           WithBody("POST /d HTTP/1.1\r\nContent-Encoding: deflate\r\n", deflated),
       WithBody("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n",
                qz::testing::Compress("[1]", qz::testing::kGzipWindow)) +
           WithBody("HTTP/1.1 200 OK\r\n", "[2]"),
       {{"POST", "/g", "", R"({"q":"gzip"})", true, false, 200, "[1]", 8ms},
        {"POST", "/d", "", R"({"q":"deflate"})", true, false, 200, "[2]", 8ms}}},
      {"a body that does not inflate is unreadable",
       WithBody("POST /bad HTTP/1.1\r\nContent-Encoding: gzip\r\n", "not gzip"),
       WithBody("HTTP/1.1 200 OK\r\n", ""),
       {{"POST", "/bad", "", "", false, false, 200, "", 8ms}}},
      {"bodies kept up to their limits",
       WithBody("POST /long HTTP/1.1\r\n", "0123456789"),
       WithBody("HTTP/1.1 200 OK\r\n", "abcdefghij"),
       {{"POST", "/long", "", "0123", true, true, 200, "abcdef", 8ms}},
       {4, 6, 0}},
      {"answer bodies the consumer does not want are not kept",
       WithBody("GET /x HTTP/1.1\r\n", ""),
       WithBody("HTTP/1.1 500 Oops\r\n", "{\"error\":1}"),
       {{"GET", "/x", "", "", true, false, 500, "", 8ms}},
       {1024, 1024, 0},
       false},
  };
  for (const Case& c : cases) {
    for (size_t segment : {size_t(1), size_t(7), size_t(100000)}) {
      SCOPED_TRACE(std::string(c.name) + ", segments of " + std::to_string(segment));
      Connection conn(c.limits);
      conn.recorder.wantAnswers = c.wantAnswers;
      ASSERT_TRUE(conn.send(true, c.requests, segment, 1));
      ASSERT_TRUE(conn.send(false, c.responses, segment, 9));
      EXPECT_EQ(conn.recorder.exchanges, c.want);
      EXPECT_EQ(conn.decoder->Pending(), 0u);
      EXPECT_EQ(conn.tally.skipped, 0u);
      EXPECT_EQ(conn.tally.resyncs, 0u);
    }
  }
}

TEST(ExchangeDecoderTest, RequestFieldsInOrderTrimmedAndResponseFieldsNot) {
  Connection conn;
  ASSERT_TRUE(conn.send(true, "GET / HTTP/1.1\r\nHost:  es \r\nX-User:\tbob\r\nAccept: */*\r\n\r\n", 5, 1));
  ASSERT_TRUE(conn.send(false, "HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n", 5, 2));
  EXPECT_EQ(conn.recorder.fields, (std::vector<std::string>{"Host=es", "X-User=bob", "Accept=*/*"}));
  ASSERT_EQ(conn.recorder.exchanges.size(), 1u);
  EXPECT_EQ(conn.recorder.exchanges[0].user, "bob");
}

TEST(ExchangeDecoderTest, OnlyTheFieldsTheConsumerNamesReachIt) {
  // Names of the same lengths as the named ones, a named one in other cases, one past the 64 bytes
  // a name is cut to; the decoder still reads the coding the consumer does not name.
  static constexpr FieldSet kNamed{
      "x-user", "x-trace", std::string_view("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn")};
  const std::string gzipped = qz::testing::Compress("{}", qz::testing::kGzipWindow);
  for (size_t segment : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(segment);
    Connection conn({1024, 1024, 0}, &kNamed);
    ASSERT_TRUE(conn.send(true,
                          WithBody("POST /i HTTP/1.1\r\nX-Usex: no\r\nX-USER: ann\r\nX-Tracer: no\r\nX-Trac: no\r\n" +
                                       std::string(70, 'n') + ": long\r\nx-trace:  t \r\nContent-Encoding: gzip\r\n",
                                   gzipped),
                          segment, 1));
    ASSERT_TRUE(conn.send(false, "HTTP/1.1 200 OK\r\nX-User: rsp\r\nContent-Length: 0\r\n\r\n", segment, 2));
    EXPECT_EQ(conn.recorder.fields,
              (std::vector<std::string>{"X-USER=ann", std::string(64, 'n') + "=long", "x-trace=t"}));
    ASSERT_EQ(conn.recorder.exchanges.size(), 1u);
    EXPECT_EQ(conn.recorder.exchanges[0].user, "ann");
    EXPECT_EQ(conn.recorder.exchanges[0].body, "{}");
  }
}

TEST(ExchangeDecoderTest, FoldedLongAndTrailerFieldsReachTheConsumerWhole) {
  // Fields split anywhere between segments, a folded value, a name past its 64 bytes and the
  // trailer fields of a chunked body, the last one included.
  const std::string name(70, 'n');
  for (size_t segment : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(segment);
    Connection conn;
    ASSERT_TRUE(
        conn.send(true,
                  "POST /i/_doc HTTP/1.1\r\nX-User: al\r\n ice\r\n" + name +
                      ": v\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trace: 1\r\nX-Last: 2\r\n\r\n",
                  segment, 1));
    ASSERT_TRUE(conn.send(false, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", segment, 2));
    EXPECT_EQ(conn.recorder.fields, (std::vector<std::string>{"X-User=al ice", name.substr(0, 64) + "=v",
                                                              "Transfer-Encoding=chunked", "X-Trace=1", "X-Last=2"}));
    ASSERT_EQ(conn.recorder.exchanges.size(), 1u);
    EXPECT_EQ(conn.recorder.exchanges[0].user, "al ice");
    EXPECT_EQ(conn.recorder.exchanges[0].body, "{}");
  }
}

TEST(ExchangeDecoderTest, WhatCannotBeFollowedIsCountedInTheOwnersTally) {
  const std::string ok = WithBody("HTTP/1.1 200 OK\r\n", "");
  struct Case {
    const char* name;
    std::string requests, responses;
    uint64_t skipped, resyncs;
    size_t delivered;
  };
  const Case cases[] = {
      {"an answer without a request", "", ok, 1, 0, 0},
      {"bytes that are not HTTP, then a request", "\x01\x02 not http\r\n\r\n", ok, 1, 1, 0},
      {"in step", "GET / HTTP/1.1\r\n\r\n", ok, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    conn.send(true, c.requests, 100, 1);
    conn.send(false, c.responses, 100, 2);
    EXPECT_EQ(conn.tally.skipped, c.skipped);
    EXPECT_EQ(conn.tally.resyncs, c.resyncs);
    EXPECT_EQ(conn.recorder.exchanges.size(), c.delivered);
  }
}

TEST(ExchangeDecoderTest, ConnectionsNotWorthFollowing) {
  struct Case {
    const char* name;
    std::string requests;
  };
  const Case cases[] = {
      {"TLS", std::string("\x16\x03\x01\x00\x05hello", 10)},
      {"a protocol switch", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    EXPECT_FALSE(conn.send(true, c.requests, 100000, 1));
  }
  Connection plain;
  EXPECT_TRUE(plain.send(true, "GET / HTTP/1.1\r\n\r\n", 100000, 1));
}

TEST(ExchangeDecoderTest, ClearedConnectionsHoldNoShareOfTheBudget) {
  const int64_t base = MessageCharge::InUse();
  {
    Connection conn;
    // Two requests wait for their answers, one is half read.
    conn.send(true, WithBody("POST /a HTTP/1.1\r\n", "12345") + WithBody("POST /b HTTP/1.1\r\n", "678"), 100, 1);
    conn.send(true, "POST /c HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", 100, 1);
    EXPECT_EQ(conn.decoder->Pending(), 2u);
    EXPECT_GT(MessageCharge::InUse(), base);
    conn.decoder->Clear();
    EXPECT_EQ(conn.decoder->Pending(), 0u);
    EXPECT_EQ(conn.tally.skipped, 2u);
  }
  EXPECT_EQ(MessageCharge::InUse(), base);
}

TEST(ExchangeDecoderTest, BodyBuffersAreChargedForAllTheyHold) {
  // Buffers go from one message to the next, of this connection or the next: one taken for a body
  // longer than it holds, or grown chunk by chunk, must not end up holding more than its charge.
  const Limits limits{1 << 20, 64 << 10, 64};
  const std::string small = WithBody("HTTP/1.1 200 OK\r\n", "[1]");
  std::string chunks;
  for (int i = 0; i < 40; ++i) chunks += "1f4\r\n" + std::string(500, 'c') + "\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n";
  const std::string large = WithBody("HTTP/1.1 200 OK\r\n", std::string(1 << 20, 'a'));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Connection conn(limits);
    ASSERT_TRUE(conn.send(true, WithBody("POST /a HTTP/1.1\r\n", std::string(39000 + round * 5000, 'b')), 1400, 1));
    ASSERT_TRUE(conn.send(false, small, 1400, 2));
    ASSERT_TRUE(conn.send(true, "GET /b HTTP/1.1\r\n\r\n", 1400, 3));
    ASSERT_TRUE(conn.send(false, large, 1400, 4));
    ASSERT_TRUE(conn.send(true, "GET /c HTTP/1.1\r\n\r\n", 1400, 5));
    ASSERT_TRUE(conn.send(false, chunked, 1400, 6));
    ASSERT_EQ(conn.recorder.exchanges.size(), 3u);
    EXPECT_EQ(conn.recorder.exchanges[1].answer.size(), limits.responseBody);
    EXPECT_EQ(conn.recorder.exchanges[2].answer, std::string(20000, 'c'));
    EXPECT_EQ(conn.recorder.uncharged, 0u);
  }
}

TEST(ExchangeDecoderTest, ANewConnectionStartsAfreshWhereverTheLastOneStopped) {
  // A decoder's state outlives it for the next connection of the thread: nothing of where the last
  // one stopped may show in the next, and going away delivers and counts nothing.
  const std::string ok = WithBody("HTTP/1.1 200 OK\r\n", "[1]");
  struct Case {
    const char* name;
    std::string requests, responses;
    std::string afterGap;  // request bytes sent ten bytes after the others
  };
  const Case cases[] = {
      {"requests waiting, one half read, an answer half read",
       WithBody("POST /a HTTP/1.1\r\nX-User: ann\r\nContent-Encoding: gzip\r\n", "12345") +
           WithBody("POST /b HTTP/1.1\r\n", "678") + "POST /c HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", ""},
      {"an answer that runs to the end of the stream", "GET /a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nto the end", ""},
      {"lost step in both directions", "\x01\x02 not http\r\n\r\n", "\x01\x02 not http either", ""},
      {"a segment held for the one before it", "GET /a HTTP/1.1\r\n\r\n", "",
       WithBody("POST /x HTTP/1.1\r\n", "abcdef").substr(10)},
      {"a method split between segments", "PO", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t base = MessageCharge::InUse();
    {
      Connection last;
      last.send(true, c.requests, 1000, 1);
      last.send(false, c.responses, 1000, 2);
      last.reqSeq += 10;
      last.send(true, c.afterGap, 1000, 3);
      const size_t delivered = last.recorder.exchanges.size();
      const uint64_t skipped = last.tally.skipped, resyncs = last.tally.resyncs;
      last.decoder.reset();
      EXPECT_EQ(last.recorder.exchanges.size(), delivered);
      EXPECT_EQ(last.tally.skipped, skipped);
      EXPECT_EQ(last.tally.resyncs, resyncs);
    }
    EXPECT_EQ(MessageCharge::InUse(), base);

    // Two requests in a row, answered in turn: after a loss the answers would pair otherwise.
    Connection next;  // the same sequence numbers as the last one
    ASSERT_TRUE(next.send(true, WithBody("POST /n HTTP/1.1\r\n", "body"), 1000, 1));
    ASSERT_TRUE(next.send(true, "GET /m HTTP/1.1\r\n\r\n", 1000, 1));
    ASSERT_TRUE(next.send(false, ok + ok, 1000, 5));
    EXPECT_EQ(next.recorder.exchanges, (std::vector<Exchange>{{"POST", "/n", "", "body", true, false, 200, "[1]", 4ms},
                                                              {"GET", "/m", "", "", true, false, 200, "[1]", 4ms}}));
    EXPECT_EQ(next.decoder->Pending(), 0u);
    EXPECT_EQ(next.tally.skipped, 0u);
    EXPECT_EQ(next.tally.resyncs, 0u);
  }
  {
    Connection seen;
    seen.send(true, "GET / HTTP/1.1\r\n\r\n", 1000, 1);
  }
  Connection tls;
  EXPECT_FALSE(tls.send(true, std::string("\x16\x03\x01\x00\x05hello", 10), 1000, 1));
}

}  // namespace
}  // namespace qz::http
