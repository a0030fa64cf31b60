#include "tcp/connection_table.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "runtime/panic.h"
#include "tcp/tcp_connection.h"

namespace qz::tcp {

namespace {
// Slots for `entries` connections: twice as many, a power of two.
uint64_t slotsFor(uint64_t entries) { return std::bit_ceil(std::max<uint64_t>(16, 2 * entries)); }
}  // namespace

ConnectionTable::ConnectionTable(uint32_t maxEntries, uint32_t initialEntries) : maxEntries_(maxEntries) {
  resize(slotsFor(std::min(maxEntries, initialEntries)));
}

// Rehashes every connection into `slots` new slots.
void ConnectionTable::resize(uint64_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  mask_ = static_cast<uint32_t>(slots - 1);
  shift_ = 64 - std::countr_zero(slots);
  for (Slot& s : old)
    if (s.conn) place(s.key, std::move(s.conn));
}

void ConnectionTable::place(uint64_t key, std::shared_ptr<tcpConnection> conn) {
  uint32_t i = home(key);
  while (slots_[i].conn) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].conn = std::move(conn);
}

void ConnectionTable::insert(uint64_t key, std::shared_ptr<tcpConnection> conn) {
  if (size_ >= maxEntries_) throw runtime::Panic("connection table full");
  if (2 * uint64_t(size_ + 1) > slots_.size()) resize(2 * slots_.size());
  place(key, std::move(conn));
  ++size_;
}

bool ConnectionTable::erase(uint64_t key) { return take(key) != nullptr; }

std::shared_ptr<tcpConnection> ConnectionTable::take(uint64_t key) {
  uint32_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].conn) return nullptr;
    if (slots_[i].key == key) break;
  }
  std::shared_ptr<tcpConnection> taken = std::move(slots_[i].conn);
  --size_;
  // Backward-shift deletion: move later entries of the probe run into the hole when their home
  // position allows it, so that lookups never need tombstones.
  for (uint32_t j = (i + 1) & mask_; slots_[j].conn; j = (j + 1) & mask_) {
    uint32_t h = home(slots_[j].key);
    bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (between) continue;
    slots_[i] = std::move(slots_[j]);
    slots_[j].conn.reset();
    i = j;
  }
  return taken;
}

}  // namespace qz::tcp
