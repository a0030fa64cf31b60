#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/select.h"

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

TEST(Chan, ManySendersAndReceiversLoseNothing) {
  Chan<int> ch(4);
  constexpr int kSenders = 4, kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> rs, ss;
  for (int i = 0; i < 3; ++i)
    rs.emplace_back([&] {
      while (auto v = ch.recv()) sum += *v;
    });
  for (int i = 0; i < kSenders; ++i)
    ss.emplace_back([&] {
      for (int k = 1; k <= kPer; ++k) ch.send(k);
    });
  for (auto& t : ss) t.join();
  ch.close();
  for (auto& t : rs) t.join();
  EXPECT_EQ(sum.load(), long(kSenders) * kPer * (kPer + 1) / 2);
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
