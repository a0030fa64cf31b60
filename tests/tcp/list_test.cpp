#include <gtest/gtest.h>

#include <vector>

#include "runtime/panic.h"
#include "tcp/list.h"
#include "tcp/lru.h"

namespace qz::tcp {
namespace {

// The values from head (least recently used) to tail, walking `next`; also checks that `prev`
// walks the same ring backwards.
std::vector<uint64_t> Order(const List& l) {
  std::vector<uint64_t> out;
  if (l.First() == List::kNone) return out;
  uint32_t i = l.First();
  do {
    out.push_back(l.Value(i));
    uint32_t next = l.NodeAt(i).next;
    EXPECT_EQ(l.NodeAt(next).prev, i);
    i = next;
  } while (i != l.First() && out.size() <= l.Cap());
  return out;
}

// Node storage grows in doubling steps as entries come, never past the capacity; indices stay
// valid across growth and eviction happens only at the capacity.
TEST(ListTest, GrowsWithUseUpToItsCapacity) {
  List big(100'000'000);
  EXPECT_EQ(big.Allocated(), List::kInitialNodes);

  List l(5000, 4);
  EXPECT_EQ(l.Allocated(), 4u);
  std::vector<uint32_t> idx;
  for (uint64_t v = 0; v < 5000; ++v) idx.push_back(l.PushBack(v));
  EXPECT_EQ(l.Allocated(), 5000u);  // 4, 8, ..., 4096, then the capacity
  EXPECT_TRUE(l.IsFull());
  for (uint64_t v = 0; v < 5000; v += 997) EXPECT_EQ(l.Value(idx[v]), v);
  l.MoveToBack(idx[0]);
  auto [at, evictedIdx, evicted] = l.ForceBack(5000);
  EXPECT_EQ(evicted, 1u);  // 0 was used last: 1 is the least recently used
  EXPECT_EQ(at, evictedIdx);
  EXPECT_EQ(l.Allocated(), 5000u);
  EXPECT_THROW(l.PushBack(5001), runtime::Panic);
  std::vector<uint64_t> order = Order(l);
  ASSERT_EQ(order.size(), 5000u);
  EXPECT_EQ(order.front(), 2u);
  EXPECT_EQ(order.back(), 5000u);
}

TEST(ListTest, UsageOrderAndEviction) {
  List l(3);
  uint32_t a = l.PushBack('a');
  uint32_t b = l.PushBack('b');
  uint32_t c = l.PushBack('c');
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(l.IsFull());

  l.MoveToBack(a);  // head: only firstIdx moves
  EXPECT_EQ(l.First(), b);
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'b', 'c', 'a'}));
  l.MoveToBack(a);  // already the tail: nothing changes
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'b', 'c', 'a'}));
  l.MoveToBack(c);  // a middle node is relinked at the tail
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'b', 'a', 'c'}));

  auto [d, evictedIdx, evicted] = l.ForceBack('d');
  EXPECT_EQ(evictedIdx, b);
  EXPECT_EQ(evicted, uint64_t('b'));
  EXPECT_EQ(d, b);  // the freed node is reused
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'a', 'c', 'd'}));

  EXPECT_EQ(l.Remove(c), uint64_t('c'));
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'a', 'd'}));
  auto [e, none, zero] = l.ForceBack('e');
  EXPECT_EQ(none, List::kNone);
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(e, c);
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{'a', 'd', 'e'}));
}

TEST(ListTest, RemovingTheOnlyEntryAndMisuse) {
  List l(2);
  uint32_t x = l.PushBack(7);
  EXPECT_EQ(l.Remove(x), 7u);
  EXPECT_EQ(l.First(), List::kNone);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_TRUE(l.IsEmpty());
  try {
    l.Remove(x);
    FAIL() << "second Remove succeeded";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "Remove and item not present");
  }
  l.PushBack(8);
  EXPECT_THROW(l.Remove(1), runtime::Panic);  // a free node of a non-empty list
  try {
    List zero(0);
    FAIL() << "capacity 0 accepted";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "invalid list capacity");
  }
}

TEST(LruTest, PushRefreshEvict) {
  Lru lru(2);
  EXPECT_EQ(lru.Push(1), (std::pair<uint64_t, int>{0, Lru::kAdded}));
  EXPECT_EQ(lru.Push(2), (std::pair<uint64_t, int>{0, Lru::kAdded}));
  EXPECT_EQ(lru.Push(1), (std::pair<uint64_t, int>{0, Lru::kRefreshed}));
  EXPECT_EQ(lru.Push(3), (std::pair<uint64_t, int>{2, Lru::kEvicted}));  // 2 was least recently used
  EXPECT_FALSE(lru.Evict(2));
  EXPECT_TRUE(lru.Evict(3));
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(lru.Push(4), (std::pair<uint64_t, int>{0, Lru::kAdded}));
  EXPECT_EQ(lru.Push(5), (std::pair<uint64_t, int>{1, Lru::kEvicted}));
}

}  // namespace
}  // namespace qz::tcp
