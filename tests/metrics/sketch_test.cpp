#include "metrics/sketch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace qz::metrics {
namespace {

using Rows = std::array<uint32_t, kSketchRows>;

TEST(Sketch, RowsArePrimesAboveTenSeventhsOfN) {
  auto a = set::Sketch::NewSketch(128);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Lengths(), (Rows{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(a->Capacity(), 134u);
  auto b = lastseen32p::Sketch::NewSketch(7500);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Lengths(), (Rows{10723, 10729, 10733, 10739, 10753, 10771, 10781}));
  EXPECT_EQ(b->Capacity(), 7507u);
  EXPECT_EQ(GetPrimesFrom(0, 4), (std::vector<uint32_t>{2, 3, 5, 7}));
  EXPECT_EQ(GetPrimesFrom(14, 2), (std::vector<uint32_t>{17, 19}));
}

TEST(Sketch, SizeLimitIsTheTable) {
  auto largest = lastseen32::Sketch::NewSketch(1048588);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->Lengths()[0], 1497983u);
  EXPECT_LE(largest->Lengths()[6], kPrimeTableLimit);
  for (uint64_t n : {uint64_t{1048589}, uint64_t{1100000}, UINT64_MAX / 20}) {
    auto r = set::Sketch::NewSketch(n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "NewSketch unsupported size");
  }
}

// How many pages of [p, p + bytes) are mapped (p page-aligned).
size_t residentPages(const void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A sketch for a million keys reserves 40 MB; an idle agent must not pay for them.
TEST(Sketch, RowsCostNothingUntilWritten) {
  auto s = *setbyte::NewSketch(1000000);
  const void* rows = s.Row(0);
  ASSERT_GE(s.Bytes(), 40000000u);
  EXPECT_EQ(residentPages(rows, s.Bytes()), 0u);
  EXPECT_EQ(setbyte::Update(s, "1:app:web"), kSketchNew);
  EXPECT_EQ(setbyte::Update(s, "1:app:web"), kSketchPresent);
  const size_t written = residentPages(rows, s.Bytes());
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, kSketchRows);
  s.Clear();  // every slot empty again, and the pages handed back
  EXPECT_EQ(residentPages(rows, s.Bytes()), 0u);
  EXPECT_EQ(setbyte::Update(s, "1:app:web"), kSketchNew);
}

TEST(Sketch, SetUpdateStates) {
  auto s = *set::Sketch::NewSketch(1);  // rows 2, 3, 5, 7, 11, 13, 17
  EXPECT_EQ(s.Update(42), kSketchNew);
  EXPECT_EQ(s.Update(42), kSketchPresent);
  // 510510 is the product of the row lengths: this key lands on the same slots.
  EXPECT_EQ(s.Update(42 + 510510), kSketchCollided);
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 2u);
  // A key whose low half is zero is fingerprinted by its high half, and zero by a constant.
  EXPECT_EQ(s.Update(uint64_t{5} << 32), kSketchNew);
  EXPECT_EQ(s.Update(uint64_t{5} << 32), kSketchPresent);
  EXPECT_EQ(s.Update(0), kSketchNew);
  EXPECT_EQ(s.Update(0), kSketchPresent);
}

TEST(Sketch, SetByteKeysByCrc64) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  auto s = *setbyte::NewSketch(100);
  EXPECT_EQ(setbyte::Update(s, "app=web"), kSketchNew);
  EXPECT_EQ(setbyte::Update(s, "app=api"), kSketchNew);
  EXPECT_EQ(setbyte::Update(s, "app=web"), kSketchPresent);
}

TEST(Sketch, LastSeenPairNeverStampsBackwards) {
  auto s = *lastseen32p::Sketch::NewSketch(16);
  auto first = s.LookupAndUpdate(9, 100);
  EXPECT_EQ(first.State, kSketchNew);
  EXPECT_EQ(first.Time, 0u);
  auto second = s.LookupAndUpdate(9, 50);
  EXPECT_EQ(second.State, kSketchPresent);
  EXPECT_EQ(second.Time, 100u);
  EXPECT_EQ(s.LookupAndUpdate(9, 120).Time, 100u);  // the slot kept 100, not 50
  EXPECT_EQ(s.FirstValue(), 100u);
  EXPECT_EQ(s.LastValue(), 120u);
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 1u);
}

TEST(Sketch, LastSeenPairCollisionGivesOldestStamp) {
  auto s = *lastseen32p::Sketch::NewSketch(1);  // rows multiply to 510510
  s.LookupAndUpdate(7, 0);                      // a zero time counts as 1
  EXPECT_EQ(s.FirstValue(), 1u);
  auto other = s.LookupAndUpdate(7 + 510510, 300);
  EXPECT_EQ(other.State, kSketchCollided);
  EXPECT_EQ(other.Time, 1u);
}

TEST(Sketch, LastSeenLookupUpdateResetString) {
  auto s = *lastseen32::Sketch::NewSketch(1);
  EXPECT_EQ(s.Lookup(3), 0u);
  s.Update(3, 77);
  EXPECT_EQ(s.Lookup(3), 77u);
  s.Update(3 + 510510, 99);  // same slots, newer stamp
  EXPECT_EQ(s.Lookup(3), 99u);
  s.Update(5, 10);  // shares the first row's slot with 3: the minimum wins
  EXPECT_EQ(s.Lookup(3), 10u);
  s.Reset();
  EXPECT_EQ(s.Lookup(3), 0u);
  s.Update(1, 5);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 5]\nModulus 3: [0 5 0]\nModulus 5: [0 5 0 0 0]\nModulus 7: [0 5 0 0 0 0 0]\n"
            "Modulus 11: [0 5 0 0 0 0 0 0 0 0 0]\nModulus 13: [0 5 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qz::metrics
