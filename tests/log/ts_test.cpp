#include "log/ts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <span>

#include "log/rand.h"

namespace qz::log {
namespace {

TEST(Ts, NowAndTime) {
  auto before = std::time(nullptr);
  Ts now = Now();
  auto after = std::time(nullptr);
  EXPECT_GE(now, Ts(before));
  EXPECT_LE(now, Ts(after));
  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(Time(1700000000), std::chrono::sys_days(std::chrono::year(2023) / 11 / 14) + std::chrono::hours(22) +
                                  std::chrono::minutes(13) + std::chrono::seconds(20));
}

TEST(RandomlyWithinNext, MatchesTheDigestRule) {
  // Expected values computed independently with Python's hashlib:
  //   v = (start + spread) % 2**32; x = int.from_bytes(md5(v.to_bytes(4, "big")).digest()[:4], "big")
  //   start + x % n (mod 2**32)
  struct Case {
    Ts start;
    std::uint32_t n;
    std::optional<std::uint32_t> spread;
    Ts want;
  };
  const Case cases[] = {
      {1700000000, 60, std::nullopt, 1700000027},  // md5 3fbf4b67...
      {1700000040, 60, 12345, 1700000059},         // md5 of 1700012385: 314d99eb...
      {0, 1000, std::nullopt, 564},                // md5 f1d3ff84...
      {4294967290u, 60, 10, 25},                   // v wraps to 4; the result wraps too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.start, c.n, c.spread), c.want) << c.start;
    EXPECT_EQ(RandomlyWithinNext(c.start, c.n, c.spread), c.want) << "not deterministic";
  }
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60), RandomlyWithinNext(1700000000, 60, 0));
  EXPECT_EQ(RandomlyWithinNext(1700000000, 0), 1700000000u);  // an empty window
}

TEST(RandomlyWithinNext, StaysWithinTheWindowAndSpreads) {
  std::set<Ts> offsets;
  for (Ts start = 1700000000; start < 1700000000 + 60 * 200; start += 60) {
    Ts t = RandomlyWithinNext(start, 60, 7);
    ASSERT_GE(t, start);
    ASSERT_LE(t, start + 59);
    offsets.insert(t - start);
  }
  EXPECT_GT(offsets.size(), 30u);  // 200 windows land on many different seconds
}

TEST(Rand, LowerCaseHexOfTheRequestedLength) {
  std::string id = Rand();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(Rand(), id);
  EXPECT_THAT(Rand(3), ::testing::MatchesRegex("[0-9a-f]{6}"));
  EXPECT_EQ(Rand(0), "");
  // Two digits per byte, the high half first.
  RandomSource fixed = [](std::span<unsigned char> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0x0f + 0x51 * i);
    return Error();
  };
  EXPECT_EQ(Rand(4, fixed), "0f60b102");
}

TEST(Rand, AFailedSourceGoesToTheInstalledFailure) {
  static Error heard;
  RandomSource failing = [](std::span<unsigned char>) { return Error("unable to fetch drbg"); };
  SetRandFailure([](const Error& err) { heard = err; });
  EXPECT_EQ(Rand(8, failing), "");
  EXPECT_EQ(heard, Error("secure random source failed: unable to fetch drbg"));

  SetRandFailure(nullptr);
  heard = Error();
  EXPECT_EQ(Rand(8, failing), "");
  EXPECT_FALSE(heard);
}

}  // namespace
}  // namespace qz::log
