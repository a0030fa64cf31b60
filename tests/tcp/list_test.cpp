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
