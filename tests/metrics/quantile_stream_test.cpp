#include "metrics/quantile_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace qz::metrics {
namespace {

TEST(QuantileStream, EmptyAnswersZero) {
  auto s = Stream::NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Query(0.5), 0);
}

TEST(QuantileStream, BufferedValuesAnswerByIndex) {
  auto s = Stream::NewTargeted({0.99});
  for (int v = 10; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 10);  // nearest rank: ceil(9.9) = the 10th smallest
  EXPECT_EQ(s.Query(0.5), 5);
  EXPECT_EQ(s.Query(0.0), 1);
  EXPECT_EQ(s.Query(1.0), 10);
  EXPECT_EQ(s.Query(2.0), 10);  // out of range asks stay inside the buffer
  EXPECT_EQ(s.Query(-1.0), 1);
}

TEST(QuantileStream, FullBufferMergesIntoTheSummary) {
  auto s = Stream::NewTargeted({0.99});
  for (int v = 1; v <= 500; ++v) s.Insert(v);
  EXPECT_EQ(s.Count(), 500u);
  // The summary answers now: the 99th percentile of 1..500 within the error bound.
  EXPECT_NEAR(s.Query(0.99), 495, 0.01 * 500);
  s.Reset();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);
}

TEST(QuantileStream, NaNIsNotCounted) {
  auto s = Stream::NewTargeted({0.99});
  s.Insert(NAN);
  s.Insert(3);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.Query(0.99), 3);
}

struct Shape {
  const char* name;
  std::function<double(size_t i, size_t n, std::mt19937_64& rng)> value;
};

// The estimate's rank among the exact sorted values, as a fraction of n: the smallest and the
// largest rank that value holds.
std::pair<double, double> rankRange(const std::vector<double>& sorted, double v) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  double n = static_cast<double>(sorted.size());
  return {static_cast<double>(lo) / n, static_cast<double>(hi) / n};
}

class QuantileAccuracy : public ::testing::TestWithParam<Shape> {};

// The estimate's rank is within epsilon of 0.99, give or take a quarter of epsilon: the merge
// weighs a new value's uncertainty by the total seen so far, which grows after it.
TEST_P(QuantileAccuracy, NinetyNinthWithinEpsilonOfTheExactRank) {
  for (double epsilon : {0.01, 0.001}) {
    for (size_t n : {300u, 1000u, 20000u, 200000u}) {
      std::mt19937_64 rng(42);
      auto s = Stream::NewTargeted({0.99});
      s.SetEpsilon(epsilon);
      std::vector<double> all;
      for (size_t i = 0; i < n; ++i) {
        double v = GetParam().value(i, n, rng);
        s.Insert(v);
        all.push_back(v);
      }
      std::sort(all.begin(), all.end());
      double got = s.Query(0.99);
      auto [lo, hi] = rankRange(all, got);
      double tolerance = 1.25 * epsilon;
      EXPECT_LE(lo, 0.99 + tolerance) << GetParam().name << " n=" << n << " eps=" << epsilon;
      EXPECT_GE(hi, 0.99 - tolerance) << GetParam().name << " n=" << n << " eps=" << epsilon;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QuantileAccuracy,
    ::testing::Values(
        Shape{"uniform", [](size_t, size_t, std::mt19937_64& r) { return std::uniform_real_distribution<>(0, 1000)(r); }},
        Shape{"sorted", [](size_t i, size_t, std::mt19937_64&) { return double(i); }},
        Shape{"reverse", [](size_t i, size_t n, std::mt19937_64&) { return double(n - i); }},
        Shape{"constant", [](size_t, size_t, std::mt19937_64&) { return 7.0; }},
        Shape{"pareto", [](size_t, size_t, std::mt19937_64& r) {
                double u = std::uniform_real_distribution<>(1e-12, 1)(r);
                return std::pow(u, -1 / 1.1);  // heavy tail
              }},
        Shape{"few_distinct", [](size_t, size_t, std::mt19937_64& r) { return double(r() % 4); }},
        Shape{"sawtooth", [](size_t i, size_t, std::mt19937_64&) { return double(i % 977); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::metrics
