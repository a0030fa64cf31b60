#include "pipeline/digest_queue.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/wait.h"

namespace qz::pipeline {
namespace {

using namespace std::chrono_literals;
using qz::testing::WaitUntil;

// The API as the sender sees it: records each batch, fails while told to; the sender reports in
// its check-in table.
struct FakeApi {
  health::checkin::Table checkins;
  std::mutex mu;
  std::vector<std::vector<api::Query>> batches;
  bool failing = false;
  DigestQueue::BulkCreateFunc func() {
    return [this](const std::vector<api::Query>& batch) {
      std::lock_guard lock(mu);
      batches.push_back(batch);
      return failing ? runtime::Error("HTTP Status Code: 503") : runtime::Error();
    };
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mu);
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

// A ticker driven by hand: each value sent on `clock` is one tick.
struct HandTicker {
  std::shared_ptr<runtime::Chan<runtime::Tick>> clock = std::make_shared<runtime::Chan<runtime::Tick>>(0);
  std::shared_ptr<runtime::Ticker> ticker = runtime::Ticker::New(1s, -1ns, clock);
  std::shared_ptr<runtime::Subscriber> sub = ticker->Subscribe("DigestQueue");
  HandTicker() { sub->C(); }
  void tick() { clock->send(runtime::Tick(1s)); }
  ~HandTicker() { ticker->Stop(); }
};

TEST(DigestQueue, OffersOnceUntilEvicted) {
  FakeApi api;
  std::shared_ptr<DigestQueue> q;  // outlives the ticker: stopping it ends the sender
  HandTicker t;
  q = *DigestQueue::NewDigestQueue(30000, 20000, 0, api.func(), t.sub, api.checkins);
  EXPECT_EQ(q->QueueQueryDigest(1, 0, "", "GET /a"), QueueStatus::Queued);
  EXPECT_EQ(q->QueueQueryDigest(1, 0, "", "GET /a"), QueueStatus::Known);
  EXPECT_EQ(q->QueueQueryDigest(0, 0, "", "GET /a"), QueueStatus::Known);  // nothing to do
  EXPECT_EQ(q->QueueQueryDigest(2, 0, "", ""), QueueStatus::Known);
  for (uint64_t id = 100; id < 100 + 20000; ++id) q->QueueQueryDigest(id, 0, "", "x");
  EXPECT_EQ(q->QueueQueryDigest(1, 0, "", "GET /a"), QueueStatus::Queued);  // evicted by 20000 newer ids
  EXPECT_FALSE(DigestQueue::NewDigestQueue(10, 0, 0, api.func(), t.sub, api.checkins));
}

TEST(DigestQueue, FullHandOverDiscardsAndForgets) {
  FakeApi api;
  std::shared_ptr<DigestQueue> q;  // outlives the ticker: stopping it ends the sender
  HandTicker t;
  q = *DigestQueue::NewDigestQueue(2, 100, 0, api.func(), t.sub, api.checkins);
  EXPECT_EQ(q->QueueQueryDigest(1, 0, "", "a"), QueueStatus::Queued);
  EXPECT_EQ(q->QueueQueryDigest(2, 0, "", "b"), QueueStatus::Queued);
  EXPECT_EQ(q->QueueQueryDigest(3, 0, "", "c"), QueueStatus::Discarded);
  t.tick();
  ASSERT_TRUE(WaitUntil([&] { return api.sizes().size() == 1; }));
  EXPECT_EQ(q->QueueQueryDigest(3, 0, "", "c"), QueueStatus::Queued);  // not remembered when discarded
}

TEST(DigestQueue, BatchesDoubleWhileTheApiKeepsUp) {
  FakeApi api;
  std::shared_ptr<DigestQueue> q;  // outlives the ticker: stopping it ends the sender
  HandTicker t;
  q = *DigestQueue::NewDigestQueue(500, 20000, 0, api.func(), t.sub, api.checkins);
  for (uint64_t id = 1; id <= 500; ++id) q->QueueQueryDigest(id, 0, "", "d");
  for (size_t n = 1; n <= 5; ++n) {
    t.tick();
    ASSERT_TRUE(WaitUntil([&] { return api.sizes().size() == n; }));
  }
  EXPECT_EQ(api.sizes(), (std::vector<size_t>{64, 64, 64, 128, 128}));
}

TEST(DigestQueue, FailureWithALargeBacklogForgetsIt) {
  for (size_t backlog : {300u, 200u}) {
    FakeApi api;
    api.failing = true;
    std::shared_ptr<DigestQueue> q;
    HandTicker t;
    q = *DigestQueue::NewDigestQueue(500, 20000, 0, api.func(), t.sub, api.checkins);
    for (uint64_t id = 1; id <= backlog; ++id) q->QueueQueryDigest(id, 0, "", "d");
    t.tick();
    ASSERT_TRUE(WaitUntil([&] { return api.sizes().size() == 1; }));
    // More than half the queue size: forgotten (once the sender has dealt with the failure), so
    // offered again; else kept and retried smaller.
    if (backlog > 250) {
      EXPECT_TRUE(WaitUntil([&] { return q->QueueQueryDigest(1, 0, "", "d") == QueueStatus::Queued; }));
    } else {
      EXPECT_EQ(q->QueueQueryDigest(1, 0, "", "d"), QueueStatus::Known);
    }
    {
      std::lock_guard lock(api.mu);
      api.failing = false;
    }
    t.tick();
    ASSERT_TRUE(WaitUntil([&] { return api.sizes().size() == 2; }));
    EXPECT_EQ(api.sizes()[1], backlog > 250 ? 1u : 32u) << backlog;
  }
}

TEST(DigestQueue, ChecksumModeSendsIdsOnlyAndCloseFlushesAll) {
  FakeApi api;
  std::shared_ptr<DigestQueue> q;  // outlives the ticker: stopping it ends the sender
  HandTicker t;
  q = *DigestQueue::NewDigestQueue(500, 20000, kObfuscationChecksum, api.func(), t.sub, api.checkins);
  for (uint64_t id = 1; id <= 300; ++id) q->QueueQueryDigest(id, 0, "", "GET /secret/" + std::to_string(id));
  q->Close();
  t.tick();
  ASSERT_TRUE(WaitUntil([&] { return api.sizes().size() == 1; }));
  EXPECT_EQ(api.sizes()[0], 300u);  // in one call, whatever the batch size
  std::lock_guard lock(api.mu);
  for (const auto& r : api.batches[0]) EXPECT_EQ(r.Digest, "");
  EXPECT_EQ(api.batches[0][0].Id, 1u);
}

}  // namespace
}  // namespace qz::pipeline
