// The query tag task against the fake HTTPS API: filtering, deduplication by the sent-tag sketch,
// the batch allowance, and a period that ends while the previous send still runs. Time is the
// test's: the task reads a clock the test moves, and ticks come when the test sends them.
#include "pipeline/process_tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/net_setup.h"
#include "pipeline/high_tag_rate.h"
#include "support/fake_api.h"
#include "support/wait.h"

namespace qz::pipeline {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::WaitUntil;

constexpr int64_t kStart = 1700000000;
constexpr uint64_t kHost = 77;
const std::string kPrefix = "agents.qz_es_query.querytag.";

class Recorder : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override {
    std::lock_guard lock(mu_);
    batches_.push_back(queries);
  }
  std::vector<std::vector<api::Query>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<api::Query>> batches_;
};

class ProcessTagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new testing::FakeApi();
    net::TransportSettings s;
    s.trustedRoots = api_->caPem();
    ASSERT_FALSE(net::NetSetup("", false, false, s));
    api::SetBaseURL(api_->url());
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    net::NetSetup("", false, false);
    api::SetBaseURL(api::DefaultBaseURL());
  }

  void SetUp() override { api_->Take(); }
  void TearDown() override {
    if (task_.joinable()) {
      tags_.close();
      task_.join();
    }
  }

  void start(TagLists lists = {}) {
    TagSettings s;
    s.HostId = kHost;
    s.Lists = std::move(lists);
    s.Clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    task_ = std::thread([this, s] { ProcessTags(tags_, ticks_, client_, recorder_, "qz-es-query", &samples_, s); });
  }

  // Offers the tags and waits until the task has taken them all (it handles what it took before
  // it takes anything else).
  void offer(const std::vector<metrics::QueryTag>& tags) {
    for (const auto& t : tags) tags_.send(t);
    ASSERT_TRUE(WaitUntil([&] { return tags_.size() == 0; }));
  }
  // Moves the clock on by `seconds`, ticks, and returns the sample of that tick.
  telemetry::Sample tick(int64_t seconds) {
    now_ += seconds;
    ticks_.send(runtime::Tick(std::chrono::seconds(now_.load())));
    auto s = samples_.recvFor(20s);
    EXPECT_TRUE(s) << "no sample for the tick at " << now_;
    return s.value_or(telemetry::Sample{});
  }
  static double point(const telemetry::Sample& s, const std::string& name) {
    auto it = s.Points.find(kPrefix + name);
    return it == s.Points.end() ? 0 : it->second.Value;
  }
  // The PUT /queries bodies the fake API received, waiting for at least `n`.
  std::vector<json> puts(size_t n) {
    std::vector<json> bodies;
    WaitUntil([&] {
      for (const auto& r : api_->Take()) {
        EXPECT_EQ(r.at("method"), "PUT");
        EXPECT_EQ(r.at("path"), "/v2/queries");
        bodies.push_back(json::parse(r.at("body").get<std::string>()));
      }
      return bodies.size() >= n;
    });
    return bodies;
  }

  static inline testing::FakeApi* api_ = nullptr;
  std::shared_ptr<api::Client> client_ = api::NewClient("tag-test-token", 10s);
  metrics::QueryTagChan tags_{metrics::kQueryTagQueueCapacity};
  runtime::Chan<runtime::Tick> ticks_{1};
  telemetry::SampleChan samples_{16};
  Recorder recorder_;
  std::atomic<int64_t> now_{kStart};
  std::thread task_;
};

TEST(TagLists, AllowListWinsOverDenyList) {
  struct Case {
    TagLists lists;
    std::string key;
    bool denied;
  } cases[] = {
      {{{"app"}, {"uuid"}}, "app", false}, {{{"app"}, {"uuid"}}, "region", true}, {{{"app"}, {"uuid"}}, "uuid", true},
      {{{}, {"uuid"}}, "region", false},   {{{}, {"uuid"}}, "uuid", true},        {{{}, {}}, "uuid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lists.Denied(c.key), c.denied) << c.key;
}

TEST_F(ProcessTagsTest, FilteredTagsAreSentOnceAfterThePeriodEnds) {
  start({{"app"}, {"uuid"}});
  offer({{7, "app", "x"}, {7, "region", "eu"}, {7, "uuid", "1"}, {7, "app", "y"}, {7, "app", "x"}, {0, "app", "z"}});
  // Before the period end nothing is sent; the counters of the second come out.
  auto first = tick(30);
  EXPECT_EQ(point(first, "sketch.never_seen.tput"), 3);
  EXPECT_EQ(point(first, "sketch.definitely_seen.tput"), 1);  // the second ("app", "x")
  EXPECT_EQ(first.Host, kHost);
  EXPECT_EQ(first.Timestamp, static_cast<log::Ts>(kStart + 30));
  EXPECT_TRUE(recorder_.batches().empty());

  auto second = tick(30);                   // 60 s after the start
  EXPECT_EQ(point(second, "new.tput"), 3);  // query 0's tag counts but is not sent
  EXPECT_FALSE(second.Points.contains(kPrefix + "sketch.never_seen.tput"));
  auto bodies = puts(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], json::parse(R"([{"id":"7","created":0,"type":"","digest":"","tags":{"app":["x","y"]}}])"));
  ASSERT_EQ(recorder_.batches().size(), 1u);

  // Offered again after the send: already sent, so nothing is pending and nothing more is sent.
  offer({{7, "app", "x"}});
  auto third = tick(70);
  EXPECT_EQ(point(third, "sketch.definitely_seen.tput"), 1);
  EXPECT_FALSE(third.Points.contains(kPrefix + "new.tput"));
  EXPECT_EQ(recorder_.batches().size(), 1u);
  EXPECT_TRUE(api_->Take().empty());
}

TEST_F(ProcessTagsTest, TheAllowanceGrowsBy45AfterEachSend) {
  start();
  auto distinct = [](int from, int n) {
    std::vector<metrics::QueryTag> v;
    for (int i = from; i < from + n; ++i) v.push_back({static_cast<uint64_t>(1 + i % 7), "k", std::to_string(i)});
    return v;
  };
  offer(distinct(0, 301));
  auto full = tick(60);
  EXPECT_EQ(point(full, "discarded.tput"), 1);
  EXPECT_EQ(point(full, "new.tput"), 300);
  offer(distinct(1000, 346));
  // Tick until the first send has ended and the second one starts.
  double discarded = 0;
  telemetry::Sample next = tick(70);
  ASSERT_TRUE(WaitUntil([&] {
    discarded += point(next, "discarded.tput");
    if (next.Points.contains(kPrefix + "new.tput")) return true;
    next = tick(1);
    return false;
  }));
  EXPECT_EQ(discarded, 1);
  EXPECT_EQ(point(next, "new.tput"), 345);

  auto bodies = puts(2);
  ASSERT_EQ(bodies.size(), 2u);
  size_t values = 0;
  for (const auto& q : bodies[1]) values += q.at("tags").at("k").size();
  EXPECT_EQ(values, 345u);
}

TEST_F(ProcessTagsTest, APeriodEndingDuringASendKeepsItsTagsForTheNextSend) {
  start();
  api_->Answer({{"hang", true}});
  offer({{1, "app", "first"}});
  EXPECT_EQ(point(tick(60), "new.tput"), 1);
  ASSERT_EQ(puts(1).size(), 1u);  // the first send has reached the API, which holds its answer

  offer({{2, "app", "second"}});
  auto waiting = tick(70);
  EXPECT_EQ(point(waiting, "send_wait.tput"), 1);
  EXPECT_FALSE(waiting.Points.contains(kPrefix + "new.tput"));
  EXPECT_EQ(recorder_.batches().size(), 1u);

  api_->Release();
  // Once the first send has ended, the next tick sends the waiting tag.
  telemetry::Sample sent;
  ASSERT_TRUE(WaitUntil([&] {
    sent = tick(1);
    return sent.Points.contains(kPrefix + "new.tput");
  }));
  EXPECT_EQ(point(sent, "new.tput"), 1);
  auto bodies = puts(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0][0].at("id"), "2");
  EXPECT_EQ(bodies[0][0].at("tags"), json::parse(R"({"app":["second"]})"));
}

TEST_F(ProcessTagsTest, DryRunReportsTheBatchWithoutSending) {
  client_->SetReadOnly(true);
  start();
  offer({{3, "app", "x"}});
  EXPECT_EQ(point(tick(60), "new.tput"), 1);
  ASSERT_EQ(recorder_.batches().size(), 1u);
  EXPECT_EQ(recorder_.batches()[0][0].Id, 3u);
  // The token came back at once: the next period sends (reports) again instead of waiting.
  offer({{3, "app", "y"}});
  EXPECT_EQ(point(tick(70), "new.tput"), 1);
  EXPECT_TRUE(api_->Take().empty());
}

TEST_F(ProcessTagsTest, AnErrorAnswerIsLoggedAndTheTaskCarriesOn) {
  api_->Answer({{"status", 503}});
  start();
  offer({{5, "app", "x"}});
  EXPECT_EQ(point(tick(60), "new.tput"), 1);
  ASSERT_EQ(puts(1).size(), 1u);
  offer({{5, "app", "y"}});
  telemetry::Sample sent;
  ASSERT_TRUE(WaitUntil([&] {
    sent = tick(70);
    return sent.Points.contains(kPrefix + "new.tput");
  }));
  EXPECT_EQ(puts(1).size(), 1u);
}

// A blamed name that the default callback cannot block alone switches tagging off: the API gets
// the "warn" event only, the per-tag "info" one is not sent.
TEST_F(ProcessTagsTest, AHighTagRateThatSwitchesTaggingOffSendsTheWarnEvent) {
  auto off = std::make_shared<std::atomic<bool>>(false);
  HighTagRateContext ctx{kHost, "qz_es_query", 10, off, client_.get()};
  metrics::TagFamilies families;
  for (int i = 0; i < 120; ++i) families[{"comment", std::to_string(i)}];
  EXPECT_TRUE(handleHighTagRate(families, DefaultTagDenied(off), ctx));
  EXPECT_TRUE(off->load());
  auto reqs = api_->Take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("path"), "/v2/events");
  auto event = json::parse(reqs[0].at("body").get<std::string>());
  EXPECT_EQ(event.at("level"), "warn");
  EXPECT_EQ(event.at("type"), "High Distinct Tag Rate");
  EXPECT_EQ(event.at("metric"), "agents.qz_es_query.tags.avg_tput");
  EXPECT_EQ(event.at("host"), kHost);
}

}  // namespace
}  // namespace qz::pipeline
