#include "tcp/lru.h"

namespace qz::tcp {

Lru::Lru(uint32_t capacity) : list_(capacity) { known_.reserve(list_.Allocated()); }

std::pair<uint64_t, int> Lru::Push(uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kRefreshed};
  }
  auto [idx, evictedIdx, evicted] = list_.ForceBack(value);
  int status = kAdded;
  if (evictedIdx != List::kNone) {
    known_.erase(evicted);
    status = kEvicted;
  } else {
    evicted = 0;
  }
  known_[value] = idx;
  return {evicted, status};
}

bool Lru::Refresh(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  uint32_t idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

}  // namespace qz::tcp
