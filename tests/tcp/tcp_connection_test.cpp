#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/tcp_connection.h"
#include "tcp_test_util.h"

namespace qz::tcp {
namespace {

using testing::RecordingHandler;
using testing::Req;
using testing::Rsp;
using Calls = std::vector<std::string>;

class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  void Make(RecordingHandler::Answer answer) {
    log_ = std::make_shared<RecordingHandler::Log>();
    c_ = std::make_unique<tcpConnection>();
    c_->handler = std::make_unique<RecordingHandler>(log_, std::move(answer));
  }
  static DecoderResponse NeedMoreForRequests(bool request, TcpReader*) {
    return request ? DecoderNeedMore : DecoderDone;
  }
  PushResult Push(TcpPacket p, bool rip = true) { return pushPacket(*c_, p, rip, true, limit_); }
  Calls Take() {
    Calls calls = log_->snapshot();
    std::lock_guard l(log_->mu);
    log_->calls.clear();
    return calls;
  }

  std::shared_ptr<RecordingHandler::Log> log_;
  std::unique_ptr<tcpConnection> c_;
  int limit_ = kDefaultStreamLengthLimit;
};

// A client SYN: nextSequenceNumber follows it, and a server that speaks first is answered.
TEST_F(ProcessingTest, SynSetsTheSequenceAResponseMustAcknowledge) {
  Push(Req(999, 0, "", testing::kFlagSYN));
  EXPECT_EQ(c_->nextSequenceNumber, 1000u);
  EXPECT_EQ(Take(), (Calls{"RSP-", "CLEAR"}));
  PushResult r = Push(Rsp(5000, 1000, "greeting"));
  EXPECT_FALSE(r.kept);
  EXPECT_EQ(Take(), (Calls{"RSP+8"}));
  EXPECT_TRUE(c_->processingResponse);
}

// Request of three contiguous packets kept by the handler, then a response that acknowledges it.
// Case "complete": the request is delivered once, forced, and the response offered; case "gap":
// the middle packet is missing, both readable runs are delivered and the response stream is
// announced incomplete before the response packet is offered.
TEST_F(ProcessingTest, RequestDeliveredWhenTheResponseArrives) {
  struct Case {
    const char* name;
    bool dropMiddle;
    bool afterEarlierExchange;  // exercises the byte count instead of the first-response rule
    Calls expect;
  };
  const Case cases[] = {
      {"complete", false, false, {"REQ+30", "REQ-", "RSP+4"}},
      {"complete-by-bytes", false, true, {"REQ+30", "REQ-", "RSP+4"}},
      {"gap", true, true, {"REQ+10", "REQ-", "REQ+10", "REQ+10", "REQ-", "RSP-", "RSP+4"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(NeedMoreForRequests);
    uint32_t seq = 1000, ack = 500;
    if (tc.afterEarlierExchange) {
      Push(Req(seq - 5, ack - 3, "hello"));
      Push(Rsp(ack - 3, seq, "abc"));
    }
    Push(Req(seq, ack, "0123456789"));
    EXPECT_EQ(Take().back(), "REQ+10");
    if (!tc.dropMiddle) {
      EXPECT_TRUE(Push(Req(seq + 10, ack, "abcdefghij")).kept);
    }
    EXPECT_TRUE(Push(Req(seq + 20, ack, "ABCDEFGHIJ")).kept);
    EXPECT_EQ(Take(), Calls{});  // later packets of a kept message reach no handler
    EXPECT_EQ(c_->nextSequenceNumber, seq + 30);
    Push(Rsp(ack, seq + 30, "done"));
    EXPECT_EQ(Take(), tc.expect);
    EXPECT_TRUE(c_->request.empty());
    EXPECT_TRUE(c_->response.empty());
    if (!tc.dropMiddle) {
      EXPECT_EQ(log_->data[log_->data.size() - 2], "0123456789abcdefghijABCDEFGHIJ");
    }
  }
}

TEST_F(ProcessingTest, DuplicatesAndOlderSegments) {
  Make(NeedMoreForRequests);
  Push(Req(200, 9, "0123456789"));
  Push(Req(210, 9, "abcdefghij"));
  Take();
  EXPECT_FALSE(Push(Req(210, 9, "abcdefghij")).kept);  // retransmission: dropped
  EXPECT_EQ(c_->request.size(), 2u);
  EXPECT_EQ(Take(), Calls{});

  // A segment in front of everything restarts the message with that segment alone.
  EXPECT_TRUE(Push(Req(190, 9, "ZYXWVUTSRQ")).kept);
  EXPECT_EQ(Take(), (Calls{"REQ+20", "REQ-", "RSP-", "CLEAR", "REQ+10"}));
  ASSERT_EQ(c_->request.size(), 1u);
  EXPECT_EQ(c_->request.packets[0]->Seq, 190u);
  EXPECT_TRUE(c_->request.packets[0]->Saved);

  // With an empty stream, a repeat of the last accepted Seq is a duplicate too.
  Make(nullptr);
  Push(Req(300, 9, "abc"));
  Take();
  Push(Req(300, 9, "abc"));
  EXPECT_EQ(Take(), Calls{});
}

// A message spanning the wrap-around of the sequence space stays one message.
TEST_F(ProcessingTest, MessageAcrossSequenceWrapAround) {
  Make(NeedMoreForRequests);
  Push(Req(4294967290u, 9, "0123456789"));
  EXPECT_TRUE(Push(Req(4, 9, "abc")).kept);
  Take();
  Push(Rsp(9, 7, "ok"));
  EXPECT_EQ(Take(), (Calls{"REQ+13", "REQ-", "RSP+2"}));
  EXPECT_EQ(log_->data[log_->data.size() - 2], "0123456789abc");
}

TEST_F(ProcessingTest, StreamLengthLimit) {
  // Reporting incomplete payload: the fourth packet forces the first three out.
  limit_ = 3;
  Make([](bool, TcpReader*) { return DecoderNeedMore; });
  Push(Req(100, 9, "aaaa"));
  Push(Req(104, 9, "bbbb"));
  Push(Req(108, 9, "cccc"));
  Take();
  EXPECT_TRUE(Push(Req(112, 9, "dddd")).kept);
  EXPECT_EQ(Take(), (Calls{"REQ+12", "REQ-", "REQ+4"}));
  EXPECT_EQ(c_->request.size(), 1u);

  // Without partial deliveries the payloads are dropped and the rest of the message ignored.
  Make([](bool, TcpReader*) { return DecoderNeedMore; });
  for (uint32_t i = 0; i < 5; ++i) Push(Req(100 + 4 * i, 9, "xxxx"), false);
  ASSERT_EQ(c_->request.size(), 3u);
  for (auto& p : c_->request.packets) EXPECT_TRUE(p->Payload.empty());
  // A new message after a response: the stream starts over.
  Push(Rsp(9, 120, "r"), false);
  Push(Req(120, 10, "next"), false);
  EXPECT_EQ(c_->request.size(), 1u);
  EXPECT_EQ(c_->request.packets[0]->Payload.size(), 4u);

  // A negative limit drops a message's payloads as soon as one packet waits.
  limit_ = -1;
  Make([](bool, TcpReader*) { return DecoderNeedMore; });
  Push(Req(100, 9, "aaaa"));
  Push(Req(104, 9, "bbbb"));
  ASSERT_EQ(c_->request.size(), 1u);
  EXPECT_TRUE(c_->request.packets[0]->Payload.empty());
  // Ending the exchange terminates although the buffered packet has nothing left to read.
  pushFIN(*c_, true, true, false);
  EXPECT_TRUE(c_->request.empty());
}

TEST_F(ProcessingTest, GiveUpAndResponsesThatDoNotBelong) {
  Make([](bool request, TcpReader*) { return request ? DecoderGiveUp : DecoderDone; });
  PushResult r = Push(Req(100, 9, "\x16\x03\x01"));
  EXPECT_TRUE(r.gaveUp);
  EXPECT_TRUE(c_->request.empty());

  Make(nullptr);
  Push(Req(100, 9, "GET /"));
  Take();
  EXPECT_FALSE(Push(Rsp(9, 104, "stale")).kept);  // acknowledges only part of the request
  EXPECT_EQ(Take(), (Calls{"RSP-", "RESET"}));
  EXPECT_EQ(c_->nextSequenceNumber, 0u);
}

TEST_F(ProcessingTest, CloseOfAnInlineConnection) {
  Make(NeedMoreForRequests);
  Push(Req(100, 9, "0123456789"));
  Push(Req(110, 9, "abc"));
  Take();
  close(*c_, true);
  EXPECT_EQ(Take(), (Calls{"REQ+13", "REQ-", "RSP-", "CLEAR"}));
  EXPECT_EQ(c_->syncStatus.load(), kStatusClosed);
  EXPECT_EQ(c_->handler, nullptr);
  close(*c_, true);  // a second close does nothing
}

TEST_F(ProcessingTest, PushFinWithoutPartialDeliveriesOffersLongerMessagesAgain) {
  Make([](bool, TcpReader*) { return DecoderNeedMore; });
  Push(Req(100, 9, "0123456789"), false);
  Push(Req(110, 9, "abc"), false);
  Take();
  pushFIN(*c_, false, false, false);
  EXPECT_EQ(Take(), (Calls{"REQ+13"}));
  EXPECT_TRUE(c_->request.empty());
}

TEST_F(ProcessingTest, TraceLine) {
  TcpPacket p = Req(7, 8, "hi\n", testing::kFlagSYN | testing::kFlagACK);
  std::string line = dumpPkt(*c_, p, "PANIC");
  EXPECT_EQ(line,
            "PKT[PANIC-REQ]: reqLen=0 rspLen=0 seq:7 ackseq:8 10.0.0.9:51000->10.0.0.5:9200 FLG:[SYN ACK] "
            "TS:[1970-01-01 00:00:00.000000001 +0000 UTC] PLD:3:hi. HEXPLD:68690a");
  std::string big(3000, 'x');
  TcpPacket q = Req(7, 8, big);
  std::string cut = dumpPkt(*c_, q, "PANIC");
  size_t hex = cut.find(" HEXPLD:");
  ASSERT_NE(hex, std::string::npos);
  EXPECT_EQ(hex, 2003u);
  EXPECT_EQ(cut.substr(hex - 3, 3), ">>>");
  EXPECT_EQ(cut.size() - hex - 8, 4000u);
}

}  // namespace
}  // namespace qz::tcp
