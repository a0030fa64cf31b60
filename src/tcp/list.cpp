#include "tcp/list.h"

#include <algorithm>

#include "runtime/panic.h"

namespace qz::tcp {

List::List(uint32_t capacity, uint32_t initialNodes) : capacity_(capacity) {
  if (capacity == 0) throw runtime::Panic("invalid list capacity");
  const uint32_t n = std::clamp<uint32_t>(initialNodes, 1, capacity);
  node_.resize(n);
  freelist_.resize(n);
  for (uint32_t i = 0; i < n; ++i) freelist_[i] = i;
}

// Every node in use: doubles the node storage (at most to the capacity). Nodes keep their
// indices; the new ones go on the free stack in index order.
void List::grow() {
  const uint32_t old = Allocated();
  if (old == capacity_) throw runtime::Panic("PushBack into a full list");
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(capacity_, 2 * uint64_t(old)));
  node_.resize(n);
  freelist_.resize(n);
  for (uint32_t i = old; i < n; ++i) freelist_[i] = i;
}

uint32_t List::PushBack(uint64_t value) {
  if (length_ == Allocated()) grow();
  uint32_t idx = freelist_[length_];
  ++length_;
  Node& n = node_[idx];
  n.val = value;
  if (firstIdx_ == kNone) {
    n.prev = n.next = idx;
    firstIdx_ = idx;
  } else {
    Node& head = node_[firstIdx_];
    uint32_t tail = head.prev;
    n.prev = tail;
    n.next = firstIdx_;
    node_[tail].next = idx;
    head.prev = idx;
  }
  return idx;
}

uint64_t List::Remove(uint32_t index) {
  if (length_ == 0 || index >= Allocated() || node_[index].next == kNone) {
    throw runtime::Panic("Remove and item not present");
  }
  --length_;
  freelist_[length_] = index;
  Node& n = node_[index];
  if (length_ == 0) {
    firstIdx_ = kNone;
  } else {
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
    if (index == firstIdx_) firstIdx_ = n.next;
  }
  n.next = kNone;
  return n.val;
}

std::tuple<uint32_t, uint32_t, uint64_t> List::ForceBack(uint64_t value) {
  if (length_ < capacity_) return {PushBack(value), kNone, 0};
  uint32_t evictedIdx = firstIdx_;
  uint64_t evicted = Remove(evictedIdx);
  return {PushBack(value), evictedIdx, evicted};
}

}  // namespace qz::tcp
