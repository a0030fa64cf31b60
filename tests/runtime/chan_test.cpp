#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/select.h"
#include "support/wait.h"

using namespace qz::runtime;
using namespace std::chrono_literals;

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.send(7);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  Chan<int> in(0), out(1);
  out.send(1);
  std::thread r([&] { EXPECT_EQ(in.recv(), std::nullopt); });
  std::thread s([&] { EXPECT_THROW(out.send(2), Panic); });
  std::this_thread::sleep_for(50ms);
  in.close();
  out.close();
  r.join();
  s.join();
  EXPECT_EQ(out.recv(), 1);  // buffered values drain after close
  EXPECT_EQ(out.recv(), std::nullopt);
  EXPECT_THROW(out.close(), Panic);
}

// Every value sent by several senders is received exactly once by several receivers, for the
// hand-over (capacity 0) and buffered channels alike.
class ChanCapacity : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(Capacities, ChanCapacity, ::testing::Values(0, 1, 4, 64));

TEST_P(ChanCapacity, ManySendersAndReceiversLoseNothing) {
  Chan<int> ch(GetParam());
  constexpr int kSenders = 4, kPer = 2000;
  std::vector<std::atomic<int>> seen(kSenders * kPer);
  std::vector<std::thread> rs, ss;
  for (int i = 0; i < 3; ++i)
    rs.emplace_back([&] {
      while (auto v = ch.recv()) seen[*v]++;
    });
  for (int i = 0; i < kSenders; ++i)
    ss.emplace_back([&, i] {
      for (int k = 0; k < kPer; ++k) ch.send(i * kPer + k);
    });
  for (auto& t : ss) t.join();
  ch.close();
  for (auto& t : rs) t.join();
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// Runs of values sent with sendBatch by several senders, and taken by receivers that mix single
// takes with tryRecvBatch, arrive once each and in each sender's order, whether the runs fit the
// buffer or must wait for room.
TEST_P(ChanCapacity, SendBatchAndTryRecvBatchLoseNothingAndKeepOrder) {
  Chan<int> ch(GetParam());
  constexpr int kSenders = 3, kPer = 3000, kRun = 100;
  std::vector<std::thread> ss;
  for (int i = 0; i < kSenders; ++i)
    ss.emplace_back([&, i] {
      std::vector<int> run;
      for (int k = 0; k < kPer; k += kRun) {
        run.clear();
        for (int j = k; j < k + kRun; ++j) run.push_back(i * kPer + j);
        ch.sendBatch(run.begin(), run.end());
      }
    });
  std::thread closer([&] {
    for (auto& t : ss) t.join();
    ch.close();
  });
  std::vector<int> next(kSenders, 0), run;
  while (auto first = ch.recv()) {
    run.assign(1, *first);
    ch.tryRecvBatch(run, 7);
    ASSERT_LE(run.size(), 8u);
    for (int v : run) {
      ASSERT_EQ(v % kPer, next[v / kPer]) << "sender " << v / kPer;
      next[v / kPer]++;
    }
  }
  closer.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(next[i], kPer);
}

// trySendBatch takes what fits now, in order, and leaves the rest; closed, it panics.
TEST(Chan, TrySendBatchTakesWhatFits) {
  Chan<int> ch(4);
  ch.send(0);
  std::vector<int> run{1, 2, 3, 4, 5};
  EXPECT_EQ(ch.trySendBatch(run.begin(), run.end()), 3u);
  EXPECT_EQ(ch.trySendBatch(run.begin(), run.end()), 0u);
  std::vector<int> got;
  EXPECT_EQ(ch.tryRecvBatch(got, 10), 4u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ch.tryRecvBatch(got, 10), 0u);
  ch.close();
  EXPECT_THROW(ch.trySendBatch(run.begin(), run.end()), Panic);
  EXPECT_THROW(ch.sendBatch(run.begin(), run.end()), Panic);
}

// Closing wakes every blocked receiver (with nothing) and every blocked sender (with a panic);
// what was buffered before the close is still received, and a hand-over that was not taken is not.
TEST_P(ChanCapacity, CloseWhileBlocked) {
  size_t cap = GetParam();
  Chan<int> full(cap), empty(cap);
  for (size_t i = 0; i < cap; ++i) full.send(int(i));
  std::atomic<int> panics{0}, ends{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      try {
        full.send(100);
      } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "send on closed channel");
        panics++;
      }
    });
    ts.emplace_back([&] {
      if (!empty.recv()) ends++;
    });
  }
  std::this_thread::sleep_for(50ms);  // let them block; the outcome is the same if they are late
  full.close();
  empty.close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(panics.load(), 3);
  EXPECT_EQ(ends.load(), 3);
  for (size_t i = 0; i < cap; ++i) EXPECT_EQ(full.recv(), int(i));
  EXPECT_EQ(full.recv(), std::nullopt);
  EXPECT_TRUE(full.drained());
  EXPECT_THROW(full.trySend(1), Panic);
}

TEST(Chan, RecvForTimesOutThenSeesValuesAndTheEnd) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.recvFor(10ms), std::nullopt);
  EXPECT_FALSE(ch.drained());  // a time-out, not the end
  std::thread t([&] {
    ch.send(3);
    ch.close();
  });
  EXPECT_EQ(ch.recvFor(10s), 3);
  EXPECT_EQ(ch.recvFor(10s), std::nullopt);
  EXPECT_TRUE(ch.drained());
  t.join();
}

// A non-blocking send on a hand-over channel succeeds only when a receiver is waiting, in recv or
// in a Select.
TEST(Chan, TrySendHandOverNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
  auto sendWhenWaited = [&](int v) { qz::testing::WaitUntil([&] { return ch.trySend(v); }, 10s); };
  std::optional<int> got;
  std::thread r([&] { got = ch.recv(); });
  sendWhenWaited(7);
  r.join();
  EXPECT_EQ(got, 7);
  Chan<int> other(0);
  std::thread s(
      [&] { Select().recv(other, [](std::optional<int>) {}).recv(ch, [&](std::optional<int> v) { got = v; }).wait(); });
  sendWhenWaited(8);
  s.join();
  EXPECT_EQ(got, 8);
}

// A hand-over that trySend reports is taken by its receiver: a Select woken by another channel
// at the same moment takes the handed-over value first, and never leaves it in the slot with no
// receiver. Raced many times, since the bad interleaving is narrow.
TEST(Chan, TrySendHandOverIsNeverLeftBehind) {
  for (int i = 0; i < 300; ++i) {
    Chan<int> handOver(0), other(1);
    std::optional<int> fromHandOver, fromOther;
    std::atomic<bool> waiting{false};
    std::thread s([&] {
      waiting = true;
      Select()
          .recv(handOver, [&](std::optional<int> v) { fromHandOver = v; })
          .recv(other, [&](std::optional<int> v) { fromOther = v; })
          .wait();
    });
    while (!waiting) std::this_thread::yield();
    if (i % 2) std::this_thread::sleep_for(100us);  // sometimes the Select is asleep by now
    other.send(5);
    const bool handed = handOver.trySend(7);
    s.join();
    if (handed) {
      ASSERT_EQ(fromHandOver, 7) << "round " << i;
      EXPECT_EQ(other.tryRecv(), 5);
    } else {
      ASSERT_EQ(fromOther, 5) << "round " << i;
    }
    ASSERT_EQ(handOver.tryRecv(), std::nullopt) << "a value without a receiver, round " << i;
  }
}

// Batches keep every value once and in each sender's order, with or without a linger; the end
// comes after the last batch.
class ChanBatch : public ::testing::TestWithParam<std::chrono::microseconds> {};
INSTANTIATE_TEST_SUITE_P(Lingers, ChanBatch, ::testing::Values(0us, 2000us));

TEST_P(ChanBatch, RecvBatchLosesNothingAndKeepsOrder) {
  Chan<int> ch(64);
  constexpr int kSenders = 3, kPer = 3000;
  std::vector<std::thread> ss;
  for (int i = 0; i < kSenders; ++i)
    ss.emplace_back([&, i] {
      for (int k = 0; k < kPer; ++k) ch.send(i * kPer + k);
    });
  std::thread closer([&] {
    for (auto& t : ss) t.join();
    ch.close();
  });
  std::vector<int> next(kSenders, 0), batch;
  while (ch.recvBatch(batch, GetParam())) {
    ASSERT_FALSE(batch.empty());
    for (int v : batch) {
      ASSERT_EQ(v % kPer, next[v / kPer]) << "sender " << v / kPer;
      next[v / kPer]++;
    }
  }
  closer.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(next[i], kPer);
  EXPECT_FALSE(ch.recvBatch(batch, GetParam()));
  EXPECT_TRUE(batch.empty());
}

// gatherBatch never waits for a first value, ends its linger once the buffer is three quarters
// full (a sender never waits on it) or the channel closes, and appends what is buffered. The
// lingers here are an hour: a gather that did not end early would hang the test.
TEST(Chan, GatherBatchEndsWhenFullEnoughOrClosed) {
  Chan<int> ch(8);  // three quarters: 6
  std::vector<int> out;
  EXPECT_EQ(ch.gatherBatch(out, 1ms), 0u);
  EXPECT_TRUE(out.empty());

  ch.send(1);
  std::thread sender([&] {
    for (int v = 2; v <= 8; ++v) ch.send(v);  // the last two fit only after the gather
  });
  out = {0};
  const size_t n = ch.gatherBatch(out, 1h);
  ASSERT_GE(n, 5u);
  ASSERT_EQ(out.size(), n + 1);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], int(i));  // appended, in order
  sender.join();
  std::vector<int> rest;
  ch.gatherBatch(rest, 1ms);  // the rest, below three quarters: taken once the linger is over
  EXPECT_EQ(out.size() + rest.size(), 9u);

  ch.send(9);
  std::thread closer([&] { ch.close(); });
  rest.clear();
  EXPECT_EQ(ch.gatherBatch(rest, 1h), 1u);
  EXPECT_EQ(rest, std::vector<int>{9});
  closer.join();
  EXPECT_EQ(ch.gatherBatch(rest, 1h), 0u);
}

TEST(Select, FirstReadyAndTimeout) {
  Chan<int> a(1), b(1);
  int got = 0;
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    b.send(5);
  });
  int idx = Select()
                .recv(a, [&](std::optional<int> v) { got = v.value_or(-1); })
                .recv(b, [&](std::optional<int> v) { got = v.value_or(-1) * 10; })
                .wait();
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 50);
  bool timedOut = false;
  EXPECT_EQ(Select().recv(a, [](std::optional<int>) {}).timeout(20ms, [&] { timedOut = true; }).wait(), -1);
  EXPECT_TRUE(timedOut);
}

// Select over several channels fed by several senders until all are closed: every value is
// handled once, and each closed channel fires its handler with nothing.
TEST(Select, SeveralChannelsUntilAllClosed) {
  constexpr int kPer = 1000;
  Chan<int> a(0), b(2), c(16);
  Chan<int>* chans[] = {&a, &b, &c};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&, i] {
      for (int k = 0; k < kPer; ++k) chans[i]->send(i * kPer + k);
      chans[i]->close();
    });
  std::vector<int> seen(3 * kPer);
  int ends = 0;
  bool open[3] = {true, true, true};
  while (open[0] || open[1] || open[2]) {
    Select sel;
    for (int i = 0; i < 3; ++i) {
      if (!open[i]) continue;
      sel.recv(*chans[i], [&, i](std::optional<int> v) {
        if (v) {
          seen[*v]++;
        } else {
          open[i] = false;
          ends++;
        }
      });
    }
    sel.timeout(10s, [] { FAIL() << "select timed out"; });
    if (sel.wait() < 0) break;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ends, 3);
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
}

TEST(Select, CloseWakesAWaitingSelect) {
  Chan<int> a(0), b(0);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.close();
  });
  bool ended = false;
  int idx = Select()
                .recv(a, [](std::optional<int>) { FAIL(); })
                .recv(b, [&](std::optional<int> v) { ended = !v; })
                .timeout(10s, [] { FAIL() << "not woken by close"; })
                .wait();
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(ended);
}

TEST(Select, OtherwiseRunsOnlyWhenNothingIsReady) {
  Chan<int> a(1);
  bool fellThrough = false;
  EXPECT_EQ(Select().recv(a, [](std::optional<int>) {}).otherwise([&] { fellThrough = true; }).wait(), -1);
  EXPECT_TRUE(fellThrough);
  a.send(1);
  fellThrough = false;
  std::optional<int> got;
  EXPECT_EQ(Select().recv(a, [&](std::optional<int> v) { got = v; }).otherwise([&] { fellThrough = true; }).wait(), 0);
  EXPECT_FALSE(fellThrough);
  EXPECT_EQ(got, 1);
}

// A hand-over sender is released by a Select that takes its value; the handler may then destroy
// the channel (it runs after the Select has let go of every channel).
TEST(Select, TakesHandOverAndHandlerMayDestroyTheChannel) {
  auto ch = std::make_unique<Chan<int>>(0);
  Chan<int> idle(0);
  std::thread s([&] { ch->send(9); });
  int got = 0;
  Select()
      .recv(idle, [](std::optional<int>) {})
      .recv(*ch,
            [&](std::optional<int> v) {
              got = *v;
              s.join();  // the sender returned: the value was handed over
              ch.reset();
            })
      .wait();
  EXPECT_EQ(got, 9);
  EXPECT_EQ(ch, nullptr);
}
