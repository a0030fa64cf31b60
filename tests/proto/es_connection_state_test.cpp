#include <gtest/gtest.h>

#include <map>
#include <string>

#include "capture/pcap.h"
#include "log/log.h"
#include "proto/es_connection_state.h"
#include "support/output_capture.h"
#include "tcp/tcp_connection.h"

namespace qz::proto {
namespace {

using capture::TcpPacket;

// Captures the log lines written during `f` at debug level.
template <class F>
std::string DebugLog(F f) {
  log::LogLevel before = log::GetLevel();
  log::SetLevel(log::DEBUG);
  qz::testing::OutputCapture stderrCapture;
  f();
  std::string out = stderrCapture.Take();
  log::SetLevel(before);
  return out;
}

TcpPacket Packet(bool request, uint32_t seq, uint32_t ack, std::string_view payload) {
  TcpPacket p;
  const uint32_t client = 0x0900000A, server = 0x0500000A;  // 10.0.0.9, 10.0.0.5
  p.SrcAddr0 = request ? client : server;
  p.DstAddr0 = request ? server : client;
  p.Source = request ? 51000 : 9200;
  p.Dest = request ? 9200 : 51000;
  p.Seq = seq;
  p.AckSeq = ack;
  p.IsRequest = request;
  p.Timestamp = capture::Timestamp(std::chrono::seconds(1700000000 + seq));
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return p;
}

TEST(EsConnectionStateTest, OffersAndTheirLogLines) {
  auto events = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueCapacity);
  EsConnectionState es(events);
  tcp::tcpStream stream;
  TcpPacket rsp = Packet(false, 7, 100, "HTTP/1.1 200 OK");
  stream.packets.push_back(tcp::StreamPacket::Borrowed(&rsp));
  tcp::TcpReader reader(stream);

  // A response before any request: state 0, no origin.
  std::string out = DebugLog([&] { EXPECT_EQ(es.OnResponse(rsp.Timestamp, &reader), tcp::DecoderDone); });
  EXPECT_NE(out.find("{} #### OnResponse state 0 ofs={0 0} reader=true"), std::string::npos) << out;
  EXPECT_EQ(es.origin.text(), "");
  EXPECT_EQ(es.onResponseTs, rsp.Timestamp);

  TcpPacket req = Packet(true, 100, 7, "GET /");
  tcp::tcpStream reqStream;
  reqStream.packets.push_back(tcp::StreamPacket::Borrowed(&req));
  tcp::TcpReader reqReader(reqStream);
  out = DebugLog([&] { EXPECT_EQ(es.OnRequest(req.Timestamp, &reqReader), tcp::DecoderDone); });
  EXPECT_NE(out.find("{10.0.0.9:51000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true"), std::string::npos)
      << out;
  EXPECT_EQ(es.origin.text(), "10.0.0.9:51000");
  EXPECT_EQ(es.state, EsReset);
  EXPECT_EQ(es.onRequestTs, req.Timestamp);

  out = DebugLog([&] { EXPECT_EQ(es.OnRequest(capture::Timestamp{}, nullptr), tcp::DecoderDone); });
  EXPECT_NE(out.find("{10.0.0.9:51000} #### OnRequest state 1 ofs={0 0} reader=false"), std::string::npos) << out;
  EXPECT_NE(out.find("$$$$ OnRequest sniffer signals incomplete payload; reset"), std::string::npos) << out;
  EXPECT_EQ(es.reqOffset, (tcp::Offset{0, 0}));
  EXPECT_EQ(es.onRequestTs, req.Timestamp);  // offers without reader leave the time

  out = DebugLog([&] { EXPECT_EQ(es.OnResponse(capture::Timestamp{}, nullptr), tcp::DecoderDone); });
  EXPECT_NE(out.find("$$$$ OnResponse sniffer signals incomplete payload; reset"), std::string::npos) << out;
  EXPECT_EQ(events->size(), 0u);  // no query events from this handler

  // At the default level nothing is written.
  qz::testing::OutputCapture stderrCapture;
  es.OnRequest(req.Timestamp, &reqReader);
  EXPECT_EQ(stderrCapture.Take(), "");
}

// Every packet of a recorded Elasticsearch session, processed as the sniffer does, leaves both
// streams of its connection empty: nothing is ever buffered or copied for this handler.
TEST(EsConnectionStateTest, NothingStaysBufferedForARecordedSession) {
  auto pcap = capture::Pcap::OpenOffline(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/es_session.pcap");
  ASSERT_TRUE(pcap.has_value());
  auto events = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueCapacity);
  auto factory = NewEsConnectionStateFactory(events);
  std::map<uint16_t, std::unique_ptr<tcp::tcpConnection>> conns;
  int pushed = 0;
  (*pcap)->LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
    p.IsRequest = p.Dest == 9200;
    const uint16_t port = p.IsRequest ? p.Source : p.Dest;
    auto& c = conns[port];
    if (!c) {
      c = std::make_unique<tcp::tcpConnection>();
      c->handler = factory();
    }
    if (p.Payload.empty() && !(p.Flags & capture::kFlagSYN)) return false;  // bare ACKs and FINs
    tcp::PushResult r = tcp::pushPacket(*c, p, true, true, tcp::kDefaultStreamLengthLimit);
    EXPECT_FALSE(r.kept);
    EXPECT_FALSE(r.gaveUp);
    EXPECT_TRUE(c->request.empty());
    EXPECT_TRUE(c->response.empty());
    pushed += !p.Payload.empty();
    return false;
  });
  EXPECT_EQ(conns.size(), 4u);
  EXPECT_EQ(pushed, 14 + 35);  // data segments of the capture (tcpdump -nr es_session.pcap)
  for (auto& [port, c] : conns) {
    auto* es = dynamic_cast<EsConnectionState*>(c->handler.get());
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->origin.text(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(es->state, EsReset);
  }
  EXPECT_EQ(events->size(), 0u);
}

}  // namespace
}  // namespace qz::proto
