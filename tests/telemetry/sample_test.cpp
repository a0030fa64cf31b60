// The points of a sample: one per name, a later value replacing an earlier one, lookups by name,
// and names of any length surviving growth, copies and moves.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "telemetry/sample.h"

namespace qz::telemetry {
namespace {

std::string NameOf(int i, size_t len) {
  std::string n = "host.queries.q." + std::to_string(i);
  n.resize(std::max(n.size(), len), 'x');
  return n;
}

TEST(SamplePoints, OnePointPerNameThroughGrowthCopiesAndMoves) {
  for (size_t len : {size_t{8}, PointName::kInline, PointName::kInline + 1, size_t{300}}) {
    Sample s;
    std::map<std::string, Specimen> want;
    for (int i = 0; i < 1000; ++i) {
      s.Add(NameOf(i, len), i, kTypeGauge);
      want[NameOf(i, len)] = {NameOf(i, len), double(i), kTypeGauge};
    }
    for (int i = 0; i < 1000; i += 7) {  // later values replace earlier ones
      s.Add(NameOf(i, len), -i, kTypeTotal);
      want[NameOf(i, len)] = {NameOf(i, len), double(-i), kTypeTotal};
    }
    EXPECT_EQ(s.Points, want) << "names of " << len << " bytes";
    Sample copy = s;
    Sample moved = std::move(copy);
    EXPECT_EQ(moved.Points, want);
    EXPECT_EQ(moved.Points.at(NameOf(14, len)), (Specimen{NameOf(14, len), -14, kTypeTotal}));

    std::vector<std::string> order;
    for (const auto& [name, p] : moved.Points) {
      EXPECT_EQ(name, p.Name);
      order.push_back(std::string(name));
    }
    ASSERT_EQ(order.size(), 1000u);
    EXPECT_EQ(order[999], NameOf(999, len)) << "names keep the order they were first stored in";
  }
}

std::vector<Specimen> InOrder(const Points& points) {
  std::vector<Specimen> out;
  for (const auto& [name, p] : points) out.push_back(p);
  return out;
}

// A run stores what as many Puts would, in the same order: names repeated inside the run and
// names stored before it keep their first place and take the last value, names of every length
// survive the run closing up behind its merged points, and the index serves lookups afterwards.
TEST(SamplePoints, ARunStoresWhatAsManyPutsWould) {
  auto name = [](int i) { return NameOf(i, i % 10 == 0 ? 300 : i % 10 == 1 ? PointName::kInline + 1 : 8); };
  Sample one, run;
  for (int i = 0; i < 100; ++i) {
    one.Add(name(i * 30), i, kTypeGauge);
    run.Add(name(i * 30), i, kTypeGauge);
  }
  for (int i = 0; i < 5000; ++i) one.Add(name(i % 1500), i, i % 2 ? kTypeCounter : kTypeTotal);
  run.Points.PutRun([&](Points::Run& out) {
    for (int i = 0; i < 5000; ++i) out.Put(name(i % 1500), i, i % 2 ? kTypeCounter : kTypeTotal);
  });
  ASSERT_EQ(run.Points.size(), 1550u);
  EXPECT_EQ(InOrder(run.Points), InOrder(one.Points));
  for (int i = 0; i < 1500; ++i) EXPECT_EQ(run.Points.at(name(i)).Value, i < 500 ? 4500 + i : 3000 + i) << name(i);
  run.Add(name(99999), 1, kTypeGauge);
  run.Add(name(0), 2, kTypeGauge);
  EXPECT_EQ(run.Points.size(), 1551u);
  EXPECT_EQ(run.Points.at(name(0)).Value, 2);

  // A filler that fails leaves the points as they were.
  const std::vector<Specimen> before = InOrder(run.Points);
  EXPECT_THROW(run.Points.PutRun([&](Points::Run& out) {
    for (int i = 0; i < 3000; ++i) out.Put(name(i), -1, kTypeGauge);
    throw std::runtime_error("filler failed");
  }),
               std::runtime_error);
  EXPECT_EQ(InOrder(run.Points), before);
  EXPECT_EQ(run.Points.at(name(1)).Value, 4501);
}

TEST(SamplePoints, FindAtCountErase) {
  Sample s;
  EXPECT_TRUE(s.Points.empty());
  EXPECT_EQ(s.Points.find("a"), s.Points.end());
  EXPECT_THROW(s.Points.at("a"), std::out_of_range);
  s.Add("a", 1, kTypeCounter);
  s.Add("b", 2, kTypeGauge);
  s.Add("c", 3, kTypeTiming);
  auto it = s.Points.find("b");
  ASSERT_NE(it, s.Points.end());
  EXPECT_EQ(it->first, "b");
  EXPECT_EQ(it->second, (Specimen{"b", 2, kTypeGauge}));
  EXPECT_EQ(s.Points.count("c"), 1u);
  EXPECT_EQ(s.Points.count("d"), 0u);

  EXPECT_EQ(s.Points.erase("b"), 1u);
  EXPECT_EQ(s.Points.erase("b"), 0u);
  EXPECT_EQ(s.Points.size(), 2u);
  EXPECT_EQ(s.Points.find("b"), s.Points.end());
  EXPECT_EQ(s.Points.at("c").Value, 3) << "the index follows the points moved by the erase";
  s.Add("b", 4, kTypeGauge);
  EXPECT_EQ(s.Points.size(), 3u);
  EXPECT_EQ(s.Points.at("b").Value, 4);
}

}  // namespace
}  // namespace qz::telemetry
