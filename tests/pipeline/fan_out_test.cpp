#include "pipeline/fan_out.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_event.h"

namespace qz::pipeline {
namespace {

using qz::testing::FakeEvent;

query::QueryEventPtr event(uint64_t id) {
  auto e = std::make_shared<FakeEvent>();
  e->queryId = id;
  return e;
}

TEST(FanOut, NonBlockingOutputDropsWhenFullBlockingGetsAll) {
  auto in = std::make_shared<query::QueryEventChan>(16);
  auto f = FanOut(in, 2, 1, 1);
  ASSERT_EQ(f.Outputs.size(), 2u);
  std::vector<uint64_t> metrics;
  std::thread reader([&] {
    while (auto e = f.Outputs[0]->recv()) metrics.push_back((*e)->QueryID());
  });
  for (uint64_t id = 1; id <= 5; ++id) in->send(event(id));
  in->close();
  reader.join();
  f.Forwarder.join();
  EXPECT_EQ(metrics, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // The sampling output kept what fitted (the first two) and is closed after them.
  std::vector<uint64_t> sampled;
  while (auto e = f.Outputs[1]->recv()) sampled.push_back((*e)->QueryID());
  EXPECT_EQ(sampled, (std::vector<uint64_t>{1, 2}));
}

TEST(FanOut, BlockingOutputsWaitForRoomAndLoseNothing) {
  auto in = std::make_shared<query::QueryEventChan>(16);
  auto f = FanOut(in, 1, 2, 0);
  for (uint64_t id = 1; id <= 6; ++id) in->send(event(id));
  in->close();
  // Both outputs (capacity 1) are read only now: the forwarder waited for each.
  std::vector<uint64_t> a, b;
  std::thread ra([&] {
    while (auto e = f.Outputs[0]->recv()) a.push_back((*e)->QueryID());
  });
  while (auto e = f.Outputs[1]->recv()) b.push_back((*e)->QueryID());
  ra.join();
  f.Forwarder.join();
  EXPECT_EQ(a, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b, a);
}

TEST(FanOut, SameEventToEveryOutputAndOpenWhileIdle) {
  auto in = std::make_shared<query::QueryEventChan>(4);
  auto f = FanOut(in, 4, 1, 1);
  EXPECT_FALSE(f.Outputs[0]->recvFor(std::chrono::milliseconds(20)));
  EXPECT_FALSE(f.Outputs[0]->closed());
  auto e = event(9);
  in->send(e);
  auto x = f.Outputs[0]->recv();
  auto y = f.Outputs[1]->recv();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->get(), e.get());
  EXPECT_EQ(y->get(), e.get());
  in->close();
  f.Forwarder.join();
  EXPECT_TRUE(f.Outputs[0]->drained());
  EXPECT_TRUE(f.Outputs[1]->drained());
}

}  // namespace
}  // namespace qz::pipeline
