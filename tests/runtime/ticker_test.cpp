#include "runtime/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/select.h"

using namespace qz::runtime;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

Tick At(int second) { return Tick(std::chrono::seconds(1700000000 + second)); }

// A ticker driven by the test: each Step() is one tick, fully delivered to every subscriber when
// it returns (the "sync" subscriber takes every tick; the lock held for the whole delivery then
// makes the next call on the ticker wait for the delivery to end).
class DrivenTicker : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_ = ticker_->Subscribe("sync");
    sync_->C();
  }
  void TearDown() override {
    if (!ticker_->Stopped()) ticker_->Stop();
  }
  void Step(Tick t) {
    clock_->send(t);  // a hand-over: returns once the clock task has it
    ASSERT_EQ(sync_->C().recvFor(10s), t);
    ticker_->Dropped();
  }
  // Ends the ticks by closing the clock and waits until the clock task has closed every queue.
  void EndClock() {
    clock_->close();
    ASSERT_EQ(sync_->C().recvFor(10s), std::nullopt);
    ASSERT_TRUE(sync_->C().drained());
  }

  std::shared_ptr<Chan<Tick>> clock_ = std::make_shared<Chan<Tick>>(0);
  std::shared_ptr<Ticker> ticker_ = Ticker::New(1s, -1ns, clock_);
  std::shared_ptr<Subscriber> sync_;
};

}  // namespace

// A started subscriber that takes nothing for three ticks has lost two (the first still waits in
// its queue); one that never asked for its queue gets nothing and loses nothing.
TEST_F(DrivenTicker, LostTicksAreCounted) {
  auto slow = ticker_->Subscribe("slow");
  auto idle = ticker_->Subscribe("idle");
  slow->C();
  Step(At(1));
  Step(At(2));
  Step(At(3));
  EXPECT_EQ(ticker_->Dropped(), 2);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int>{{"idle", 0}, {"slow", 2}, {"sync", 0}, {"ticker", 2}}));
  EXPECT_EQ(slow->C().tryRecv(), At(3));  // the newest tick replaced the waiting one
  Step(At(4));
  EXPECT_EQ(slow->C().tryRecv(), At(4));
  EXPECT_EQ(ticker_->Dropped(), 2);
  EXPECT_EQ(idle->C().tryRecv(), std::nullopt);  // started only now: no tick yet
  EndClock();
  EXPECT_TRUE(slow->C().drained());
  EXPECT_TRUE(idle->C().drained());
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{idle(chClosed:true),slow(chClosed:true),sync(chClosed:true)}, "
            "stopChClosed:false, finishChClosed:false, dropped:2}");
}

TEST_F(DrivenTicker, SubscribingAgainReplacesAndCarriesLostTicks) {
  auto first = ticker_->Subscribe("task");
  first->C();
  Step(At(1));
  Step(At(2));
  auto second = ticker_->Subscribe("task");
  EXPECT_EQ(first->C().recv(), At(2));  // closed, after what it held
  EXPECT_TRUE(first->C().drained());
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 1);
  first->Unsubscribe();  // the old subscription gives up nothing of the new one
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  second->C();
  Step(At(3));
  Step(At(4));
  EXPECT_EQ(ticker_->DroppedDetails()["task"], 2);
  EXPECT_EQ(ticker_->Dropped(), 2);
  second->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("task"));
}

// After Stop, the queues close, a new subscription gets a closed queue, and the finish signal
// waits for every subscription, dry ones included.
TEST_F(DrivenTicker, FinishWaitsForEverySubscriberAfterStop) {
  auto worker = ticker_->Subscribe("worker");
  auto dry = ticker_->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().drained());  // a dry subscription never gets a tick
  worker->C();
  Step(At(1));
  auto token = ticker_->WithContext();
  EXPECT_FALSE(token.stop_requested());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().drained());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(worker->C().recvFor(10s), At(1));
  EXPECT_EQ(worker->C().recvFor(10s), std::nullopt);  // closed by the clock task as it ends
  EXPECT_EQ(sync_->C().recvFor(10s), std::nullopt);

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().drained());

  worker->Unsubscribe();
  sync_->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().closed());  // the dry subscription still holds it
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().drained());
  dry->Unsubscribe();  // twice is harmless
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int>{{"ticker", 0}}));
  EXPECT_EQ(ticker_->String(), "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST_F(DrivenTicker, PeriodAndLostTickCheck) {
  auto every2 = ticker_->Subscribe("every2");
  every2->SetPeriod(2);
  every2->C();
  for (int i = 1; i <= 4; ++i) {
    Step(At(i));
    auto t = every2->C().tryRecv();
    EXPECT_EQ(t, i % 2 == 1 ? std::optional<Tick>(At(i)) : std::nullopt) << i;
  }
  EXPECT_EQ(ticker_->DroppedDetails()["every2"], 0);

  // Taking every other tick is a 50% success rate: below 60% the queue is closed once the
  // history is full; a subscriber that takes every tick is never closed.
  auto half = ticker_->Subscribe("half");
  half->NukeOnDroppedRate(60);
  sync_->NukeOnDroppedRate(60);
  half->C();
  int step = 0;
  while (!half->NukedByDroppedRate() && step < 200) {
    Step(At(100 + step));
    if (step++ % 2 == 1) half->C().tryRecv();
  }
  EXPECT_TRUE(half->NukedByDroppedRate());
  EXPECT_GT(step, 31);  // not before the history holds 31 ticks
  EXPECT_TRUE(half->C().closed());
  EXPECT_FALSE(sync_->NukedByDroppedRate());
  Step(At(1000));
  EXPECT_FALSE(sync_->C().closed());
}

TEST(Ticker, AlignmentDelay) {
  struct {
    int64_t nowMs, intervalMs, offsetMs, wantMs;
  } cases[] = {
      {10'300, 1000, 1000, 700},  // the next whole second
      {10'000, 1000, 1000, 1000}, {10'999, 1000, 1000, 1},
      {10'300, 1000, 0, 700},     {10'300, 1000, 300, 0},  // already aligned
      {10'300, 1000, 500, 200},   {10'700, 1000, 500, 800},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlignmentDelay(1ms * c.nowMs, 1ms * c.intervalMs, 1ms * c.offsetMs), 1ms * c.wantMs)
        << c.nowMs << " " << c.intervalMs << " " << c.offsetMs;
}

// The system clock: aligned ticks keep coming, in order, until Stop closes the queue.
TEST(Ticker, SystemClockTicksUntilStopped) {
  auto ticker = Ticker::New(20ms, 20ms);
  auto sub = ticker->Subscribe("s");
  auto& c = sub->C();
  auto first = c.recvFor(10s);
  ASSERT_TRUE(first);
  auto second = c.recvFor(10s);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  ticker->Stop();
  while (c.recvFor(10s)) {
  }
  EXPECT_TRUE(c.drained());
  EXPECT_FALSE(ticker->FinishCh().closed());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().drained());
  EXPECT_THROW(Ticker::New(0s, 0s), Panic);
}

// The shutdown barrier as the agent uses it: tasks loop on their ticks until the queue closes,
// then give up their subscription; the finish signal fires after the last one.
TEST(Ticker, FinishIsTheShutdownBarrier) {
  auto ticker = Ticker::New(5ms, -1ns);
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    auto sub = ticker->Subscribe("task" + std::to_string(i));
    tasks.emplace_back([sub, &done] {
      auto& c = sub->C();
      while (c.recv()) {
      }
      done++;
      sub->Unsubscribe();
    });
  }
  std::this_thread::sleep_for(20ms);
  ticker->Stop();
  bool finished = false;
  Select().recv(ticker->FinishCh(), [&](std::optional<Unit>) { finished = true; }).timeout(10s, [] {}).wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(done.load(), 4);
  for (auto& t : tasks) t.join();
}
