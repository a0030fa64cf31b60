#include "metrics/rate_detector.h"

#include <gtest/gtest.h>

namespace qz::metrics {
namespace {

// 20 per second, one call per second, from the start of bucket `first` to the end of bucket `last`.
void feed(Detector& d, int64_t first, int64_t last) {
  for (int64_t s = first * 90; s < (last + 1) * 90; ++s)
    for (int k = 0; k < 20; ++k) d.Inc(s, 1);
}

TEST(Detector, SteadyHighRateIsConfirmedAtTheFifthBucketChange) {
  auto d = Detector::New(10, 1000 * 90);
  d.Inc(1000 * 90, 0);  // first bucket change: nothing counted before
  EXPECT_EQ(d.RealRate(), 0);
  for (int64_t s = 1000 * 90; s < 1001 * 90; ++s)
    for (int k = 0; k < 20; ++k) d.Inc(s, 1);
  struct Step {
    int64_t bucket;
    double rate;
    int64_t iterations;
    bool high;
  } steps[] = {{1001, 9, 0, false}, {1002, 9, 1, false}, {1003, 9, 2, false}, {1004, 20, 3, true}};
  for (const auto& st : steps) {
    feed(d, st.bucket, st.bucket);
    EXPECT_EQ(d.Rate(), st.rate) << st.bucket;
    EXPECT_EQ(d.RealRate(), 20) << st.bucket;
    EXPECT_EQ(d.IterationsOverThreshold(), st.iterations) << st.bucket;
    EXPECT_EQ(d.HighRate(), st.high) << st.bucket;
  }
}

TEST(Detector, AverageIsOverSecondsWithCalls) {
  auto d = Detector::New(10, 0);
  for (int k = 0; k < 11; ++k) d.Inc(90 * 7 + 5, 1);
  d.Inc(90 * 9, 0);
  EXPECT_EQ(d.RealRate(), 11);
  EXPECT_EQ(d.Rate(), 9);  // above the threshold, not yet confirmed
}

TEST(Detector, Primed) {
  auto quiet = Detector::New(10, 1000);
  EXPECT_FALSE(quiet.Primed(1000 + 179));
  EXPECT_TRUE(quiet.Primed(1000 + 180));
  auto busy = Detector::New(1, 0);
  for (int64_t b = 0; b < 4; ++b) busy.Inc(b * 90, 5);  // over the threshold at each change
  ASSERT_GT(busy.IterationsOverThreshold(), 0);
  EXPECT_FALSE(busy.Primed(180));
  EXPECT_FALSE(busy.Primed(359));
  EXPECT_TRUE(busy.Primed(360));
}

TEST(TagRateDetector, CountsTagsNewOrUnseenForAMinute) {
  auto d = *tagrate::Detector::NewDetector(7500, 60, 10, 0);
  // Bucket 11 (990..1079): two new tags at second 1000; "app=web" again at 1059 is not counted,
  // or the bucket's average would be 3 over 2 seconds.
  d.AddTag("app", "web", 1000);
  d.AddTag("app", "api", 1000);
  d.AddTag("app", "web", 1059);
  // Bucket 12: "app=web" unseen for 61 seconds counts again.
  d.AddTag("app", "web", 1120);
  EXPECT_EQ(d.RealRate(), 2);
  d.AddTag("region", "eu", 1170);  // a new tag in bucket 13 closes bucket 12: one tag in one second
  EXPECT_EQ(d.RealRate(), 1);
}

}  // namespace
}  // namespace qz::metrics
