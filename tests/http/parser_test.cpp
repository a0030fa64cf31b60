// The HTTP/1 parser against the library it replaced: the same bytes, cut at every point or at random
// points, must read the same (messages, targets, fields, heads, bodies, where it fails).
#include "http/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_differential.h"

namespace qz::http {
namespace {

using testing::NewReader;
using testing::OldReader;

std::string readNew(bool request, std::string_view data, std::span<const size_t> cuts) {
  return NewReader(request).Read(data, cuts);
}
std::string readOld(bool request, std::string_view data, std::span<const size_t> cuts) {
  return OldReader(request).Read(data, cuts);
}

// Reads `data` whole, then cut once at every point, then cut at every byte.
void expectSameEverywhere(bool request, std::string_view data) {
  SCOPED_TRACE(std::string(request ? "request: " : "response: ") + std::string(data));
  const std::string whole = readOld(request, data, {});
  ASSERT_EQ(readNew(request, data, {}), whole);
  for (size_t cut = 1; cut < data.size(); ++cut) {
    const size_t cuts[] = {cut};
    ASSERT_EQ(readNew(request, data, cuts), readOld(request, data, cuts)) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t cut = 1; cut < data.size(); ++cut) every.push_back(cut);
  ASSERT_EQ(readNew(request, data, every), readOld(request, data, every)) << "cut at every byte";
}

TEST(ParserTest, ReadsAMessageAsExpected) {
  // What the parser reports, written out, so that the comparison below does not rest on the
  // library alone.
  const std::string_view data =
      "\r\nPOST /i/_search?q=1 HTTP/1.1\r\nHost: es\r\nX-Long:  a \r\n  b\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(readNew(true, data, {}),
            "begin\n"
            "field [Host] [es]\n"
            "field [X-Long] [a   b]\n"
            "field [Transfer-Encoding] [chunked]\n"
            "target [/i/_search?q=1]\n"
            "head method=3 status=0 length=18446744073709551615 chunked=1 upgrade=0\n"
            "body:abc\n"
            "field [T] [1]\n"
            "complete\n"
            "begin\n"
            "target [/]\n"
            "head method=1 status=0 length=18446744073709551615 chunked=0 upgrade=0\n"
            "complete\n"
            "after piece: length=18446744073709551615 upgrade=0\n"
            "end\n");
  EXPECT_EQ(MethodName(kGet), "GET");
  EXPECT_EQ(MethodName(kMsearch), "M-SEARCH");
  EXPECT_EQ(MethodName(kMethodCount), "<unknown>");
  for (int m = 0; m <= kMethodCount; ++m) EXPECT_EQ(MethodName(m), http_method_str(static_cast<http_method>(m)));
}

TEST(ParserTest, RequestsReadAsTheLibraryReadsThem) {
  const char* cases[] = {
      "GET /_cluster/health HTTP/1.1\r\nHost: x\r\nUser-Agent: elasticsearch-py/7.17.6\r\n\r\n",
      "POST /a/_search HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: application/json\r\n\r\n{\"a\"}GET / HTTP/1.1\n\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",  // twice: refused
      "PUT /a HTTP/1.1\r\nContent-Length:\r\n\r\n",                            // empty: refused
      "PUT /a HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length : 2 \r\n\r\nab",
      "PUT /a HTTP/1.1\r\nContent-Length: 2\r\n 3\r\n\r\nab",
      "PUT /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n1\r\na\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\na\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encodings: x\r\n\r\n",
      "POST /a HTTP/1.1\r\ntransfer-encoding:\r\n CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\nX: y\r\nZ:\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 ; ext\rXhelloXY0\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\n",
      "GET /chat HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GET /chat HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n",
      "GET /chat HTTP/1.1\r\nConnection:upgradex\r\nUpgrade: h2c\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GET /chat HTTP/1.1\r\nProxy-Connection: close, upgrade \r\nUpgrade:\r\n\r\n",
      "GET /chat HTTP/1.1\r\nConnection: kee,upgrade\r\nUpgrade: x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GET /chat HTTP/1.1\r\nConnection: close ,upgrade\r\nUpgrade: x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "CONNECT es:9200 HTTP/1.1\r\nHost: es\r\n\r\n\x16\x03\x01",
      "M-SEARCH * HTTP/1.1\r\n\r\nPROPPATCH http://u@h:1/p?q#f HTTP/1.1\r\n\r\nSOURCE / ICE/1.0\r\n\r\n",
      "PATCH http://a@@b/ HTTP/1.1\r\n\r\n",
      "GETS / HTTP/1.1\r\n\r\n",
      "get / HTTP/1.1\r\n\r\n",
      "MKCALENDAR /x HTTP/1.1\r\n\r\nUNSUBSCRIBE /y HTTP/1.1\r\n\r\nPROPX / HTTP/1.1\r\n\r\n",
      "GET /\r\nHost: x\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET /a\x01 HTTP/1.1\r\n\r\n",
      "GET /\xff\t?x?y#z#w HTTP/1.1\r\n\r\n",
      "GET  /x  HXYZ/2.0\nFoo Bar: 1\nBad\x01: 2\n\n",
      "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n",
      "GET / HTTP/1.1\r\nX: \x01\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nX:\r\n\t\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\n\r\r\n",
      "GET / HTTP/1.1\r\n: empty\r\n\r\n",
      "GET / HTTP/1.1\r\n Lead: 1\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      // Long paths and names, read sixteen bytes at a time, with what ends or spoils them past
      // the first sixteen.
      "GET /a/rather/long/path/of/plain/bytes?q=1#frag HTTP/1.1\r\n\r\n",
      "GET /a/rather/long/path/with#a/fragment/and/more HTTP/1.1\r\n\r\n",
      "GET /a/rather/long/path/with\ttab/\fff/\x80\xff/and/more HTTP/1.1\r\n\r\n",
      "GET /a/rather/long/path/with\x7f/delete/and/more HTTP/1.1\r\n\r\n",
      "GET /a/rather/long/path/with\x01/control/and/more HTTP/1.1\r\n\r\n",
      "GET /a/rather/long/path/ending/here\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name-With_Underscore: 1\r\nX-Another-Long-Name-9: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name-With Spaces : 1\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name(bad): 1\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name{: 1\r\nHost: some.host.name\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name[: 1\r\nHost: some.host.name\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Name/: 1\r\nHost: some.host.name\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name\x80: 1\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A-Rather-Long-Name-Without-A-Colon\r\n\r\n",
      "GET / HTTP/1.1\r\nTRANSFER-ENCODING-AND-MORE: chunked\r\n\r\n",
      // Lengths read in one go up to where they could overflow, and what may follow the digits.
      "PUT /a HTTP/1.1\r\nCONTENT-LENGTH: 007\r\n\r\nabcdefg",
      "PUT /a HTTP/1.1\r\nContent-Length: 18446744073709551614\r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 1844674407370955161 \r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "PUT /a HTTP/1.1\r\nContent-Length: 2 \t\r\n\r\nab",
  };
  for (const char* c : cases) expectSameEverywhere(true, c);
}

TEST(ParserTest, ResponsesReadAsTheLibraryReadsThem) {
  const char* cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.0 200 OK\r\n\r\nrest of the stream",
      "HTTP/1.1 207 Multi\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",  // skips body
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nto the end",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello",
      "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 0200\rXContent-Length: 1\n\nz",
      "HTTP/1.1 1000 Too big\r\n\r\n",
      "HTTP/1.1 20x OK\r\n\r\n",
      "HTTP/1.12 200 OK\r\n\r\n",
      "HTTP/a.1 200 OK\r\n\r\n",
      "HXXXX1.1   404\r\n\r\n",
      "http/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Encoding: gzip\r\n\r\nabc\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\x80\r\n",  // a byte past ASCII reads as 0
      "HTTP/1.1 200 OK\r\n\r\n",
  };
  for (const char* c : cases) expectSameEverywhere(false, c);
}

TEST(ParserTest, LongFieldsAreCutAndLongHeadsRefused) {
  const std::string longName(100, 'n'), longValue(9000, 'v');
  expectSameEverywhere(true, "GET / HTTP/1.1\r\n" + longName + ": 1\r\nX: " + longValue + "\r\n\r\n");
  // A name past the cut that still reads as a framing field, or no longer does.
  const std::string spaces(70, ' ');
  expectSameEverywhere(true, "POST / HTTP/1.1\r\nContent-Length" + spaces + ": 1\r\n\r\nx");
  expectSameEverywhere(true, "POST / HTTP/1.1\r\nContent-Length" + spaces + "x: 1\r\n\r\nx");
  // Heads about the limit, in one piece and in pieces.
  for (size_t size : {Parser::kMaxHead - 40, Parser::kMaxHead - 1, Parser::kMaxHead, Parser::kMaxHead + 1}) {
    const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(size - 23, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    for (size_t step : {size_t{0}, size_t{1000}, size_t{4096}}) {
      std::vector<size_t> cuts;
      for (size_t at = step; step > 0 && at < head.size(); at += step) cuts.push_back(at);
      EXPECT_EQ(readNew(true, head + head, cuts), readOld(true, head + head, cuts)) << size << " by " << step;
    }
  }
  const std::string blank(Parser::kMaxHead + 10, '\n');
  EXPECT_EQ(readNew(true, blank, {}), readOld(true, blank, {}));
}

// Messages put together from likely and unlikely parts, some bytes then spoiled, read in random
// pieces.
std::string randomStream(std::mt19937& rng, bool request) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)));
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  std::string s;
  const int messages = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int m = 0; m < messages; ++m) {
    if (chance(10)) s += pick({"\r\n", "\n", "\r\n\r\n"});
    if (request) {
      s += pick({"GET", "POST", "PUT", "HEAD", "DELETE", "CONNECT", "M-SEARCH", "PURGE", "GETX", "OPTIONS"});
      s += pick({" ", "  "});
      s += pick({"/", "/i/_search?q=a%20b", "*", "http://h:9200/x?y#z", "/a?b?c#d#e", "h:1", "/\xc3\xa9"});
      s += pick({" HTTP/1.1", " HTTP/1.0", " HTTP/2.0", "", " HXYZ/1.1"});
    } else {
      s += pick({"HTTP/1.1 ", "HTTP/1.0 ", "HTTP/1.1  "});
      s += pick({"200", "100", "101", "204", "304", "404", "207", "500"});
      s += pick({" OK", "", " Some Reason"});
    }
    const std::string eol = pick({"\r\n", "\r\n", "\n"});
    s += eol;
    const int fields = std::uniform_int_distribution<int>(0, 5)(rng);
    bool chunked = false;
    int length = -1;
    for (int f = 0; f < fields; ++f) {
      std::string name =
          pick({"Host", "User-Agent", "Content-Type", "Connection", "Transfer-Encoding", "Content-Length", "Upgrade",
                "Proxy-Connection", "X-Opaque-Id", "Content-Encoding", "Authorization"});
      std::string value;
      if (name == "Content-Length") {
        length = std::uniform_int_distribution<int>(0, 12)(rng);
        value = std::to_string(length) + pick({"", " ", "  "});
      } else if (name == "Transfer-Encoding") {
        value = pick({"chunked", "gzip, chunked", "chunked, gzip", "identity", "CHUNKED "});
        chunked = value.find("hunked") != std::string::npos || value.find("HUNKED") != std::string::npos;
      } else if (name == "Connection" || name == "Proxy-Connection") {
        value = pick({"keep-alive", "close", "Upgrade", "keep-alive, upgrade", "closed", "x, close ,y"});
      } else {
        value = pick({"es", "elasticsearch-py/7.17.6", "", "  padded  ", "a\tb", "gzip"});
      }
      s += name + pick({":", ": ", ":\t", " : "}) + value + eol;
      if (chance(5)) s += pick({" folded", "\tmore"}) + eol;
    }
    s += eol;
    if (chunked) {
      for (int c = std::uniform_int_distribution<int>(0, 2)(rng); c > 0; --c) {
        const int size = std::uniform_int_distribution<int>(1, 20)(rng);
        char hex[16];
        std::snprintf(hex, sizeof hex, chance(50) ? "%x" : "%X", size);
        s += std::string(hex) + pick({"", ";ext=1", " "}) + "\r\n" + std::string(static_cast<size_t>(size), 'c') +
             "\r\n";
      }
      s += "0\r\n";
      if (chance(30)) s += pick({"Trailer: 1\r\n", "A: b\r\nC: d\r\n"});
      s += "\r\n";
    } else if (length > 0) {
      s += std::string(static_cast<size_t>(length), 'b');
    } else if (!request && chance(20)) {
      s += "body to the end";
    }
  }
  // Spoil a few bytes.
  if (!s.empty() && chance(40)) {
    const char spoilers[] = {' ', '\r', '\n', ':', '\t', '0', 'a', 'Z', '\0', '\x7f', '\x80', ',', ';', '-', '@'};
    for (int k = std::uniform_int_distribution<int>(1, 3)(rng); k > 0; --k)
      s[std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng)] =
          spoilers[std::uniform_int_distribution<size_t>(0, sizeof spoilers - 1)(rng)];
  }
  return s;
}

TEST(ParserTest, RandomStreamsInRandomPiecesReadAsTheLibraryReadsThem) {
  std::mt19937 rng(20);
  for (int i = 0; i < 20000; ++i) {
    const bool request = i % 2 == 0;
    const std::string s = randomStream(rng, request);
    std::vector<size_t> cuts;
    for (size_t at = 0; !s.empty();) {
      at += std::uniform_int_distribution<size_t>(1, 24)(rng);
      if (at >= s.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(readNew(request, s, cuts), readOld(request, s, cuts))
        << (request ? "request " : "response ") << i << ": " << s;
  }
}

}  // namespace
}  // namespace qz::http
