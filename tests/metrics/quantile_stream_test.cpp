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

// Counts of the values seen so far at each distinct value, to read the rank range a value holds.
class RankCounter {
 public:
  explicit RankCounter(std::vector<double> all) : values_(std::move(all)) {
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    tree_.assign(values_.size() + 1, 0);
  }
  void Add(double v) {
    for (size_t i = index(v) + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  // The 1-based positions value v takes among the values added: [first, last].
  std::pair<double, double> Ranks(double v) const {
    size_t i = index(v);
    return {static_cast<double>(below(i)) + 1, static_cast<double>(below(i + 1))};
  }

 private:
  size_t index(double v) const { return std::lower_bound(values_.begin(), values_.end(), v) - values_.begin(); }
  size_t below(size_t i) const {  // values added that are smaller than values_[i]
    size_t n = 0;
    for (; i > 0; i -= i & (~i + 1)) n += tree_[i];
    return n;
  }
  std::vector<double> values_;
  std::vector<size_t> tree_;
};

struct BoundCase {
  const char* name;
  std::function<double(size_t i, size_t n, std::mt19937_64& rng)> value;
};

class QuantileBound : public ::testing::TestWithParam<BoundCase> {};

// After every single insert, the 99th percentile of everything so far holds a rank within
// epsilon * n + 1 of 0.99 * n, at both error targets the agent uses. Each size is queried on a
// copy, so that the stream under test evolves as one that is queried once, at the end.
TEST_P(QuantileBound, EverySizeHoldsTheBound) {
  constexpr size_t kMaxSize = 4000;
  for (double epsilon : {0.01, 0.001}) {
    std::mt19937_64 rng(7);
    std::vector<double> values;
    for (size_t i = 0; i < kMaxSize; ++i) values.push_back(GetParam().value(i, kMaxSize, rng));
    RankCounter ranks(values);
    auto s = Stream::NewTargeted({0.99});
    s.SetEpsilon(epsilon);
    size_t outside = 0;
    for (size_t n = 1; n <= kMaxSize; ++n) {
      s.Insert(values[n - 1]);
      ranks.Add(values[n - 1]);
      Stream copy = s;
      auto [first, last] = ranks.Ranks(copy.Query(0.99));
      const double target = 0.99 * static_cast<double>(n);
      const double off = target < first ? first - target : target > last ? target - last : 0;
      if (off > epsilon * static_cast<double>(n) + 1) {
        if (++outside <= 5) ADD_FAILURE() << GetParam().name << " eps=" << epsilon << " n=" << n << " off by " << off;
      }
    }
    EXPECT_EQ(outside, 0u) << GetParam().name << " eps=" << epsilon;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, QuantileBound,
    ::testing::Values(BoundCase{"sorted", [](size_t i, size_t, std::mt19937_64&) { return double(i); }},
                      BoundCase{"reversed", [](size_t i, size_t n, std::mt19937_64&) { return double(n - i); }},
                      BoundCase{"constant", [](size_t, size_t, std::mt19937_64&) { return 7.0; }},
                      BoundCase{"random",
                                [](size_t, size_t, std::mt19937_64& r) {
                                  return std::uniform_real_distribution<>(0, 1e6)(r);
                                }},
                      BoundCase{"heavy_tailed",
                                [](size_t, size_t, std::mt19937_64& r) {
                                  double u = std::uniform_real_distribution<>(1e-12, 1)(r);
                                  return std::pow(u, -1 / 1.1);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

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
    ::testing::Values(Shape{"uniform", [](size_t, size_t,
                                          std::mt19937_64& r) { return std::uniform_real_distribution<>(0, 1000)(r); }},
                      Shape{"sorted", [](size_t i, size_t, std::mt19937_64&) { return double(i); }},
                      Shape{"reverse", [](size_t i, size_t n, std::mt19937_64&) { return double(n - i); }},
                      Shape{"constant", [](size_t, size_t, std::mt19937_64&) { return 7.0; }},
                      Shape{"pareto",
                            [](size_t, size_t, std::mt19937_64& r) {
                              double u = std::uniform_real_distribution<>(1e-12, 1)(r);
                              return std::pow(u, -1 / 1.1);  // heavy tail
                            }},
                      Shape{"few_distinct", [](size_t, size_t, std::mt19937_64& r) { return double(r() % 4); }},
                      Shape{"sawtooth", [](size_t i, size_t, std::mt19937_64&) { return double(i % 977); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::metrics
