#include "health/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/client.h"
#include "runtime/panic.h"
#include "support/fake_api.h"
#include "support/output_capture.h"

namespace qz::health::features {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An in-process API that records every publication and fails on request.
class RecordingApi : public ApiClient {
 public:
  runtime::Error PublishFeatures(uint64_t, std::string_view, const std::vector<api::AgentFeature>& features) override {
    std::lock_guard lock(mu_);
    calls_.push_back(features);
    if (fail_) {
      fail_ = false;
      return runtime::Error("HTTP Status Code: 503 Service Unavailable [sending 99 bytes]");
    }
    return {};
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<api::AgentFeature> last() {
    std::lock_guard lock(mu_);
    return calls_.back();
  }
  void failNext() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<api::AgentFeature>> calls_;
  bool fail_ = false;
};

const api::AgentFeature* find(const std::vector<api::AgentFeature>& list, std::string_view name) {
  for (const auto& f : list)
    if (f.Name == name) return &f;
  return nullptr;
}

// Runs the publisher on its own task with a clock fixed at `kBase`, and hands it ticks one by one:
// after `tick(t)` returns, the tick at t has been fully handled.
class Publisher : public ::testing::Test {
 protected:
  static constexpr uint32_t kBase = 1800000000;

  void SetUp() override {
    loop_ =
        std::thread([this] { registry_.SendLoop("qz-es-query", 42, api_, ticks_, Timings{}, [] { return kBase; }); });
  }
  void TearDown() override {
    ticks_.close();
    loop_.join();
  }
  void tick(uint32_t second) {
    ticks_.send(at(second));
    // A tick from long ago is always before the next allowed time: once the loop takes it, the
    // previous tick has been handled.
    ticks_.send(at(1));
  }
  static std::chrono::system_clock::time_point at(uint32_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  }

  Registry registry_;
  RecordingApi api_;
  checkin::TickChan ticks_{0};
  std::thread loop_;
};

TEST_F(Publisher, BatchesChangesAndRetriesAfterFailure) {
  auto a = registry_.Register("Feature A", "the first feature");
  auto b = registry_.Register("Feature B", "the second feature");
  auto c = registry_.Register("Feature C", "a feature that does not change");
  c->SetState(ServiceState::Ok);
  a->SetState(ServiceState::Initializing);

  // Nothing before the initial delay; then everything, as all features are new.
  tick(kBase + 14);
  EXPECT_EQ(api_.calls(), 0u);
  qz::testing::OutputCapture stderrCapture;
  tick(kBase + 15);
  std::string log = stderrCapture.Take();
  ASSERT_EQ(api_.calls(), 1u);
  EXPECT_THAT(log, HasSubstr("features.SendLoop: []api.AgentFeature{"));
  EXPECT_THAT(log, HasSubstr("api.AgentFeature{Name:\"Feature A\", Description:\"the first feature\", "
                             "State:\"Initializing\", Severity:\"info\", StateExtra:\"\", "
                             "Attributes:map[string]string(nil), Ts:0x"));
  auto sent = api_.last();
  ASSERT_TRUE(find(sent, "Feature A") && find(sent, "Feature B"));
  EXPECT_EQ(find(sent, "Feature A")->State, "Initializing");
  EXPECT_EQ(find(sent, "Feature B")->State, "Uninitialized");

  // Setting the same state again is no change: the next allowed tick finds nothing to send.
  a->SetState(ServiceState::Initializing);
  tick(kBase + 30);
  EXPECT_EQ(api_.calls(), 1u);

  // After the quiet period, a change waits 3 s for companions and goes out with them.
  a->SetStateExtra(ServiceState::Ok, ServiceStateSeverity::Default, "ignored when ok");
  tick(kBase + 31);
  b->SetState(ServiceState::Failed);
  tick(kBase + 33);
  EXPECT_EQ(api_.calls(), 1u);
  qz::testing::OutputCapture stderrCapture2;
  tick(kBase + 34);
  log = stderrCapture2.Take();
  ASSERT_EQ(api_.calls(), 2u);
  EXPECT_THAT(log, HasSubstr("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"Feature A\""));
  EXPECT_THAT(log, HasSubstr("Name:\"Feature B\""));
  EXPECT_THAT(log, Not(HasSubstr("Feature C")));
  sent = api_.last();
  EXPECT_EQ(find(sent, "Feature A")->State, "Ok");
  EXPECT_EQ(find(sent, "Feature A")->StateExtra, "");
  EXPECT_EQ(find(sent, "Feature B")->State, "Failed");
  EXPECT_EQ(find(sent, "Feature B")->Severity, "error");

  // A failed publication is retried 37 s later with the states of that moment.
  api_.failNext();
  a->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::Default, "no packets");
  tick(kBase + 48);
  EXPECT_EQ(api_.calls(), 2u);  // the 15 s interval is not over
  qz::testing::OutputCapture stderrCapture3;
  tick(kBase + 49);
  log = stderrCapture3.Take();
  ASSERT_EQ(api_.calls(), 3u);
  EXPECT_THAT(log, HasSubstr("SendLoop error: HTTP Status Code: 503 Service Unavailable"));
  a->SetState(ServiceState::Disabled);
  tick(kBase + 85);
  EXPECT_EQ(api_.calls(), 3u);
  tick(kBase + 86);
  ASSERT_EQ(api_.calls(), 4u);
  sent = api_.last();
  EXPECT_EQ(find(sent, "Feature A")->State, "Disabled");
  EXPECT_EQ(find(sent, "Feature A")->Severity, "info");
  EXPECT_EQ(find(sent, "Feature C")->State, "Ok");  // every feature is sent, changed or not
}

// A registry publishes its own features only; a change in another run's registry, even to a
// feature of the same name, is not a change here.
TEST_F(Publisher, TwoRegistriesInOneProcessStayApart) {
  Registry other;
  other.Register("Elsewhere", "in another run")->SetState(ServiceState::Failed);
  auto here = registry_.Register("Shared Name", "in this run");
  here->SetState(ServiceState::Ok);
  auto there = other.Register("Shared Name", "in another run");
  there->SetState(ServiceState::Disabled);
  tick(kBase + 15);
  ASSERT_EQ(api_.calls(), 1u);
  auto sent = api_.last();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Name, "Shared Name");
  EXPECT_EQ(sent[0].Description, "in this run");
  EXPECT_EQ(sent[0].State, "Ok");
  there->SetState(ServiceState::Failed);
  tick(kBase + 30);
  EXPECT_EQ(api_.calls(), 1u);
}

TEST_F(Publisher, MirroredCheckinSetsTheFeature) {
  auto f = registry_.Register("Mirror Feature", "follows a task");
  checkin::Table checkins;
  auto state = checkins.StartWithTimeout("MirroredTask", std::chrono::nanoseconds(0));
  f->MirrorCheckin(*state);
  uint32_t t = kBase + 15;
  // Each status is published on its own; the states reach the API as the table says.
  auto publishAfter = [&](auto change) {
    change();
    size_t before = api_.calls();
    for (int i = 0; i < 60 && api_.calls() == before; ++i) tick(t++);
    EXPECT_GT(api_.calls(), before);
    auto sent = api_.last();
    const auto* m = find(sent, "Mirror Feature");
    return m ? std::make_pair(m->State, m->StateExtra) : std::make_pair(std::string("missing"), std::string());
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(publishAfter([&] { state->Ok(); }), P("Ok", ""));
  EXPECT_EQ(publishAfter([&] { state->Warn("slow"); }), P("TemporaryFailure", ""));
  EXPECT_EQ(publishAfter([&] { state->Ok(); }), P("Ok", ""));
  EXPECT_EQ(publishAfter([&] { state->Unfinished("no login"); }),
            P("TemporaryFailure", "incorrect or missing db credentials"));
  EXPECT_EQ(publishAfter([&] { state->Exit(); }), P("Failed", ""));
}

TEST(Features, InvalidStateOrSeverityStopsTheCaller) {
  Registry registry;
  auto f = registry.Register("Invalid Feature", "");
  for (auto [st, sev] : {std::pair{1, 0}, {10, 0}, {0, 0}, {6, 4}}) {
    try {
      f->SetStateExtra(ServiceState(st), ServiceStateSeverity(sev), "");
      ADD_FAILURE() << "state " << st << " severity " << sev << " accepted";
    } catch (const runtime::Panic& p) {
      EXPECT_STREQ(p.what(), "invalid state");
    }
  }
  EXPECT_EQ(Text(ServiceState(10)), "?");
  EXPECT_EQ(Text(ServiceStateSeverity(7)), "?");
}

TEST(Features, AgentsApiPublishesTheListOverHttp) {
  testing::FakeApi fake(testing::FakeApi::Http);
  api::SetBaseURL(fake.url());
  auto client = api::NewClient("secret-token");
  AgentsApi agents(*client);
  api::AgentFeature f;
  f.Name = "Query Metrics";
  f.Description = "On-host query metrics";
  f.State = "Ok";
  f.Severity = "info";
  f.Ts = 7;
  EXPECT_FALSE(agents.PublishFeatures(42, "qz-es-query", {f}));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/42/agents/qz-es-query/features");
  EXPECT_EQ(reqs[0]["json"][0]["name"], "Query Metrics");
  EXPECT_EQ(reqs[0]["json"][0]["extra"], "");
  EXPECT_FALSE(reqs[0]["json"][0].contains("attributes"));
}

}  // namespace
}  // namespace qz::health::features
