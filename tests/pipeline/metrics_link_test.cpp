// The link to the metrics agent against a stand-in written in Go (tests/interop/metrics_agent),
// which decodes what the link sends with encoding/gob and encodes what it reads.
#include "pipeline/metrics_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "health/checkin.h"
#include "support/fake_api.h"
#include "support/files.h"
#include "support/metrics_agent_peer.h"
#include "support/output_capture.h"
#include "support/wait.h"

namespace qz::pipeline {
namespace {

using nlohmann::json;
using qz::testing::kWaitLimit;
using qz::testing::MetricsAgentPeer;
using qz::testing::OutputCapture;
using qz::testing::TempDir;
using qz::testing::WaitUntil;

// ConnectToMetrics on a task of its own, as the driver runs it, reporting in a check-in table of
// its own.
struct Link {
  Link(const std::string& runDir, QuerySampleChan* samples, MetricAgentDataChan* sink)
      : task([=, this] {
          ConnectToMetrics(samples, quit, runDir, "do-zo-vodador", 1234, sink, exitRequest, checkins);
        }) {}
  ~Link() {
    exitRequest.Close();
    if (!ended) quit.recvFor(kWaitLimit);
    task.join();
  }
  // Waits for the link's report of its end.
  bool Ended() {
    auto v = quit.recvFor(kWaitLimit);
    ended = v.has_value();
    return ended && *v == 1;
  }
  runtime::Chan<int> quit;
  ExitRequestPlace exitRequest;
  const std::shared_ptr<health::checkin::Table> checkins = std::make_shared<health::checkin::Table>();
  bool ended = false;
  std::thread task;
};

std::shared_ptr<api::QuerySample> fullSample() {
  auto s = std::make_shared<api::QuerySample>();
  s->Query = 0xfedcba9876543210u;
  s->Database = "logs";
  s->User = "kibana";
  s->Origin = "10.0.0.7:53122";
  s->ApplicationName = "dashboards";
  s->Host = 1234;
  s->Ts = 1765790000;
  s->Latency = 0.25;
  s->Text = std::string("GET /logs/_search\0\xff", 19);
  s->Truncated = true;
  s->SampleError = "timeout";
  s->SampleWarnings = 3;
  s->FailedRules = {{"r1", "full scan"}, {"r2", ""}};
  s->ExplainError = api::ExplainError{-7, "E7", "no plan"};
  s->ConnectionId = "c-42";
  s->Internal = {{"shard", "3"}, {"raw", std::string("\x00\x01", 2)}};
  s->TextEmptyReason = "";
  return s;
}

// The statuses a check-in carries now, by task, read back from the API that received it.
std::map<std::string, std::string> checkinStatuses(health::checkin::Table& checkins, ::qz::testing::FakeApi& api) {
  size_t before = api.Requests().size();
  checkins.Send(1234);
  auto requests = api.WaitFor(before + 1);
  std::map<std::string, std::string> out;
  for (const auto& t : requests.back()["json"]["tasks"]) out[t["name"]] = t["status"];
  return out;
}

TEST(MetricsSocketPath, JoinsRunDirAgentNameAndHostId) {
  EXPECT_EQ(MetricsSocketPath("/var/run/lumenor", "do-zo-vodador", 1234), "/var/run/lumenor/do-zo-vodador_1234/ipc");
  EXPECT_EQ(MetricsSocketPath("/run//agents/", "m", 0), "/run/agents/m_0/ipc");
  EXPECT_EQ(MetricsSocketPath("run", "m", 18446744073709551615u), "run/m_18446744073709551615/ipc");
}

// A shutdown may close the exit request before the link has stored it: it is closed on arrival.
TEST(ExitRequestPlace, ClosesTheRequestWhicheverComesFirst) {
  for (bool closeFirst : {true, false}) {
    ExitRequestPlace place;
    auto request = std::make_shared<runtime::Chan<bool>>();
    if (closeFirst) place.Close();
    place.Store(request);
    EXPECT_EQ(request->closed(), closeFirst);
    place.Close();
    place.Close();  // once only: a second close of the queue would be a panic
    EXPECT_TRUE(request->closed());
  }
}

// Samples reach the agent with every field; records of a non-zero type reach the sink; a dropped
// connection is dialled again and the new stream describes its types again; closing the sample
// queue ends the link.
TEST(MetricsLink, ForwardsSamplesAcrossReconnectsUntilTheQueueCloses) {
  ::qz::testing::FakeApi api(::qz::testing::FakeApi::Http);
  api::SetBaseURL(api.url());
  TempDir dir;
  MetricsAgentPeer agent(QZ_METRICS_AGENT, MetricsSocketPath(dir.path(), "do-zo-vodador", 1234));
  ASSERT_FALSE(agent.WaitFor({{"event", "listening"}}).is_null());
  OutputCapture log;
  QuerySampleChan samples(102);
  MetricAgentDataChan sink(8);
  Link link(dir.path(), &samples, &sink);
  link.checkins->Setup("qz-es-query", "1.9.124", "1.9.124 abc", api::NewClient("secret-token"));

  ASSERT_FALSE(agent.WaitFor({{"event", "accepted"}, {"conn", 1}}).is_null());
  samples.send(fullSample());
  json got = agent.WaitFor({{"event", "sample"}, {"conn", 1}});
  ASSERT_FALSE(got.is_null()) << agent.Events();
  EXPECT_EQ(got["sample"], json::parse(R"({
    "Query": "18364758544493064720", "Database": "logs", "User": "kibana",
    "Origin": "10.0.0.7:53122", "ApplicationName": "dashboards", "Host": "1234",
    "Ts": 1765790000, "Latency": 0.25, "Text": "GET /logs/_search\u0000\ufffd", "Truncated": true,
    "SampleError": "timeout", "SampleWarnings": 3, "HasPlan": false,
    "FailedRules": [{"Id": "r1", "Message": "full scan"}, {"Id": "r2", "Message": ""}],
    "ExplainError": {"Code": -7, "CodeStr": "E7", "Message": "no plan"},
    "ConnectionId": "c-42", "Internal": {"raw": "\u0000\u0001", "shard": "3"}, "TextEmptyReason": ""
  })"));

  agent.Command("send 0 ignored record");  // type 0 carries nothing: not passed on
  agent.Command("send 3 version 8.11.1");
  auto record = sink.recvFor(kWaitLimit);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Type, 3);
  EXPECT_EQ(record->Name, "version");
  EXPECT_EQ(record->Value, "8.11.1");
  // The forwarder reports "OK" once its write has returned, which can be after the agent read it.
  std::map<std::string, std::string> statuses;
  EXPECT_TRUE(WaitUntil([&] { return (statuses = checkinStatuses(*link.checkins, api))["forwardSamples"] == "OK"; }));
  EXPECT_EQ(statuses["connectToMetrics"], "OK");
  EXPECT_EQ(statuses["forwardSamples"], "OK");
  EXPECT_EQ(statuses["collectServerVars"], "OK");

  agent.Command("drop");
  ASSERT_FALSE(agent.WaitFor({{"event", "accepted"}, {"conn", 2}}).is_null()) << agent.Events();
  EXPECT_TRUE(log.WaitFor("error reading server vars:"));
  auto second = std::make_shared<api::QuerySample>();
  second->Query = 7;
  second->Text = "GET /_cat/indices";
  samples.send(second);
  got = agent.WaitFor({{"event", "sample"}, {"conn", 2}});
  ASSERT_FALSE(got.is_null()) << agent.Events();
  EXPECT_EQ(got["sample"]["Query"], "7");
  EXPECT_EQ(got["sample"]["Text"], "GET /_cat/indices");
  EXPECT_EQ(agent.Count({{"event", "closed"}, {"conn", 2}}), 0u);

  samples.close();
  ASSERT_TRUE(link.Ended());
  EXPECT_FALSE(agent.WaitFor({{"event", "closed"}, {"conn", 2}}).is_null());
  EXPECT_EQ(agent.Count({{"event", "accepted"}}), 2u);
  EXPECT_EQ(agent.Count({{"event", "error"}}), 0u) << agent.Events();
  // The reader ended on the closed connection (an error), the writer after sending fine; the
  // channel task reports its own end just after the link's.
  std::map<std::string, std::string> last;
  EXPECT_TRUE(
      WaitUntil([&] { return (last = checkinStatuses(*link.checkins, api))["connectToMetrics"] == "ExitedOK"; }));
  EXPECT_EQ(last["forwardSamples"], "ExitedOK");
  EXPECT_EQ(last["collectServerVars"], "Exited");
}

// With sampling disabled only the reader runs. The agent is absent at first: the link dials again
// and again, warning after so many failures, and connects once the agent listens. Closing the
// exit request while connected ends the link.
TEST(MetricsLink, ReaderOnlyWaitsForTheAgentAndEndsOnRequest) {
  TempDir dir;
  std::string socket = MetricsSocketPath(dir.path(), "do-zo-vodador", 1234);
  OutputCapture log;
  telemetry::testing::SetFailuresPerWarning(2);
  MetricAgentDataChan sink(8);
  Link link(dir.path(), nullptr, &sink);
  ASSERT_TRUE(log.WaitFor("error dialing connection: dial unix " + socket + ": connect:", 2)) << log.Text();
  telemetry::testing::SetFailuresPerWarning(telemetry::kFailuresPerWarning);

  MetricsAgentPeer agent(QZ_METRICS_AGENT, socket);
  ASSERT_FALSE(agent.WaitFor({{"event", "accepted"}, {"conn", 1}}).is_null());
  agent.Command("send 9 port 9200");
  auto record = sink.recvFor(kWaitLimit);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, "port");

  link.exitRequest.Close();
  ASSERT_TRUE(link.Ended());
  EXPECT_FALSE(agent.WaitFor({{"event", "closed"}, {"conn", 1}}).is_null());
  EXPECT_EQ(agent.Count({{"event", "sample"}}), 0u);
  EXPECT_EQ(agent.Count({{"event", "accepted"}}), 1u);
}

// Bytes that are no record stream end the connection with a warning; the link dials again and
// carries on.
TEST(MetricsLink, UndecodableInputClosesTheConnectionAndRedials) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"value of a type never described", "03ff8200"},
      {"message longer than any allowed", "faffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MetricsAgentPeer agent(QZ_METRICS_AGENT, MetricsSocketPath(dir.path(), "do-zo-vodador", 1234));
    ASSERT_FALSE(agent.WaitFor({{"event", "listening"}}).is_null());
    OutputCapture log;
    QuerySampleChan samples(102);
    Link link(dir.path(), &samples, nullptr);
    ASSERT_FALSE(agent.WaitFor({{"event", "accepted"}, {"conn", 1}}).is_null());

    agent.Command(std::string("raw ") + c.hex);
    ASSERT_FALSE(agent.WaitFor({{"event", "closed"}, {"conn", 1}}).is_null()) << agent.Events();
    ASSERT_FALSE(agent.WaitFor({{"event", "accepted"}, {"conn", 2}}).is_null()) << agent.Events();
    EXPECT_TRUE(log.WaitFor("error reading server vars:")) << log.Text();

    auto s = std::make_shared<api::QuerySample>();
    s->Query = 99;
    samples.send(s);
    EXPECT_FALSE(agent.WaitFor({{"event", "sample"}, {"conn", 2}}).is_null()) << agent.Events();
    samples.close();
    ASSERT_TRUE(link.Ended());
  }
}

}  // namespace
}  // namespace qz::pipeline
