#include "tcp/connection_table.h"

#include <bit>

#include "runtime/panic.h"
#include "tcp/tcp_connection.h"

namespace qz::tcp {

ConnectionTable::ConnectionTable(uint32_t maxEntries) : maxEntries_(maxEntries) {
  uint64_t want = std::max<uint64_t>(16, 2 * static_cast<uint64_t>(maxEntries));
  uint64_t cap = std::bit_ceil(want);
  slots_.resize(cap);
  mask_ = static_cast<uint32_t>(cap - 1);
  shift_ = 64 - std::countr_zero(cap);
}

uint32_t ConnectionTable::home(uint64_t key) const {
  // Fibonacci hashing: keys differ mostly in their low bits (ports) and in the address bits.
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
}

const std::shared_ptr<tcpConnection>* ConnectionTable::find(uint64_t key) const {
  for (uint32_t i = home(key);; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (!s.conn) return nullptr;
    if (s.key == key) return &s.conn;
  }
}

void ConnectionTable::insert(uint64_t key, std::shared_ptr<tcpConnection> conn) {
  if (size_ >= maxEntries_) throw runtime::Panic("connection table full");
  uint32_t i = home(key);
  while (slots_[i].conn) i = (i + 1) & mask_;
  slots_[i].key = key;
  slots_[i].conn = std::move(conn);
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
