#pragma once
// Lru: a set of at most `capacity` 64-bit values that evicts the least recently used value when a
// new one does not fit; its memory grows with the values it holds. Used by the digest queue to remember which digests
// it has seen.
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "tcp/list.h"

namespace qz::tcp {

class Lru {
 public:
  enum PushStatus : int { kAdded = 0, kRefreshed = 1, kEvicted = 2 };

  explicit Lru(uint32_t capacity);

  // Adds or refreshes `value`. Returns (evicted value, status): (0, kAdded) for a new value that
  // fitted, (0, kRefreshed) for a known one, (evicted, kEvicted) when the least recently used value
  // made room.
  std::pair<uint64_t, int> Push(uint64_t value);
  // Marks a known `value` as the most recently used; false when it is not known (nothing added).
  bool Refresh(uint64_t value);
  // Forgets `value`; false when it was not known.
  bool Evict(uint64_t value);

  uint32_t Cap() const { return list_.Cap(); }
  uint32_t Len() const { return list_.Len(); }

 private:
  List list_;
  std::unordered_map<uint64_t, uint32_t> known_;  // value -> node index in list_
};

}  // namespace qz::tcp
