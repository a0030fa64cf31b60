#pragma once
// List: a circular, doubly linked list of at most `capacity` 64-bit values whose links are 32-bit
// array indices. Node storage grows with use, in steps that double it, up to the capacity: a list
// allocates only when it holds more entries than it ever held, never in the steady state, and a
// large capacity costs nothing until it is used. The connection sniffer keeps its connections in
// it in order of last use: the head is the least recently used entry, the tail (the head's `prev`)
// the most recently used.
#include <cstdint>
#include <tuple>
#include <vector>

namespace qz::tcp {

class List {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;  // "no index" (-1)

  struct Node {
    uint64_t val = 0;
    uint32_t prev = kNone;
    uint32_t next = kNone;  // kNone while the node is not in the list
  };

  // Panics with "invalid list capacity" for a capacity of 0. Node storage for up to
  // `initialNodes` entries (at most the capacity) is made at once; more as the list grows.
  explicit List(uint32_t capacity, uint32_t initialNodes = kInitialNodes);

  // Appends `value` as the most recently used entry and returns its node index. The list must not
  // be full.
  uint32_t PushBack(uint64_t value);
  // Marks the entry at `index` (which must be in the list) as the most recently used. Inline:
  // every packet of a tracked connection moves it.
  void MoveToBack(uint32_t index) {
    Node& head = node_[firstIdx_];
    if (head.prev == index) return;  // already the tail
    if (index == firstIdx_) {        // circular: the old head becomes the tail
      firstIdx_ = head.next;
      return;
    }
    Node& n = node_[index];
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
    const uint32_t tail = head.prev;
    n.prev = tail;
    n.next = firstIdx_;
    node_[tail].next = index;
    head.prev = index;
  }
  // Takes the entry at `index` out and returns its value; panics with "Remove and item not
  // present" when it is not in the list.
  uint64_t Remove(uint32_t index);
  // PushBack that first removes the head when the list is full: returns (new index, evicted index,
  // evicted value), the evicted pair being (kNone, 0) when nothing was removed.
  std::tuple<uint32_t, uint32_t, uint64_t> ForceBack(uint64_t value);

  uint32_t First() const { return firstIdx_; }  // kNone when empty
  uint64_t Value(uint32_t index) const { return node_[index].val; }
  const Node& NodeAt(uint32_t index) const { return node_[index]; }
  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  uint32_t SpaceLeft() const { return capacity_ - length_; }
  // Nodes allocated so far: the most entries the list has held, rounded up to its growth steps.
  uint32_t Allocated() const { return static_cast<uint32_t>(node_.size()); }

  static constexpr uint32_t kInitialNodes = 1024;

 private:
  void grow();

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // positions length_.. hold the free node indices
  uint32_t firstIdx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace qz::tcp
