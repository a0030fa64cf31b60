#include "pipeline/api_traffic.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "health/checkin.h"
#include "stats_test_util.h"
#include "support/fake_api.h"

namespace qz::pipeline {
namespace {

using namespace testing;
using telemetry::Specimen;

using ApiTrafficTest = DrivenTicker;

// The points every sample carries: the totals and the bytes per path segment.
std::map<std::string, Specimen> TotalPoints(const api::Stats& st) {
  std::map<std::string, Specimen> out;
  auto add = [&](std::string name, uint64_t v) { out[name] = {name, double(v), 'd'}; };
  add("agents.qz_es_query.api.total.req_count", st.RequestCount);
  add("agents.qz_es_query.api.total.bytes_sent", st.BytesSent);
  for (const auto& [segment, bytes] : st.BytesSentBySegment)
    add("agents.qz_es_query.api." + segment + ".bytes_sent", bytes);
  return out;
}

// Requests to the API, answered or refused, show up as totals and, once, as growth.
TEST_F(ApiTrafficTest, TotalsAndGrowthOfTheClientsCounters) {
  ::qz::testing::FakeApi ok(::qz::testing::FakeApi::Http), failing(::qz::testing::FakeApi::Http);
  failing.Route("/", {{"status", 500}});
  auto client = api::NewClient("secret-token");
  health::checkin::Table checkins;
  auto state = checkins.StartWithTimeout("GetApiTraffic", std::chrono::nanoseconds(0));
  auto& ticks = Subscribe("GetApiTraffic");
  const api::Stats atStart = api::GetStats();  // clients of earlier tests count too
  Start([&] { GetApiTraffic(samples_, 12, "qz-es-query", ticks, *state); });

  // The first sample carries the totals so far as growth (the last totals start at 0).
  TickAt(1700001001);
  Sample first = Next();
  EXPECT_EQ(first.Host, 12u);
  EXPECT_EQ(first.Timestamp, 1700001001u);
  auto expected = TotalPoints(atStart);
  if (atStart.BytesSent > 0)
    expected["agents.all.api.total.bytes_sent"] = {"agents.all.api.total.bytes_sent", double(atStart.BytesSent), 'c'};
  if (atStart.RequestCount > 0)
    expected["agents.all.api.total.req_count"] = {"agents.all.api.total.req_count", double(atStart.RequestCount), 'c'};
  EXPECT_EQ(first.Points, expected);
  ASSERT_TRUE(WaitUntil([&] { return state->Get() == "OK"; }));

  // One request answered 200, one refused with 500: both were sent, both count.
  api::SetBaseURL(ok.url());
  api::Event event;
  event.Type = "test";
  ASSERT_FALSE(client->Events.Create(event).err);
  api::SetBaseURL(failing.url());
  ASSERT_TRUE(client->Agents.CheckIn(12, "qz-es-query", 1, "1.0", 0, "", 0, {}).err);
  const api::Stats mine = client->GetStats();
  ASSERT_EQ(mine.RequestCount, 2u);
  ASSERT_EQ(mine.BytesSentBySegment.size(), 2u);  // "events" and "hosts"

  TickAt(1700001002);
  Sample second = Next();
  expected = TotalPoints(api::GetStats());
  expected["agents.all.api.total.bytes_sent"] = {"agents.all.api.total.bytes_sent", double(mine.BytesSent), 'c'};
  expected["agents.all.api.total.req_count"] = {"agents.all.api.total.req_count", 2, 'c'};
  EXPECT_EQ(second.Points, expected);
  EXPECT_EQ(second.Points.count("agents.qz_es_query.api.events.bytes_sent"), 1u);
  EXPECT_EQ(second.Points.count("agents.qz_es_query.api.hosts.bytes_sent"), 1u);

  // Without new traffic the totals repeat and the growth is left out.
  TickAt(1700001003);
  EXPECT_EQ(Next().Points, TotalPoints(api::GetStats()));

  ticker_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1; }));
  state->Exit();
}

}  // namespace
}  // namespace qz::pipeline
