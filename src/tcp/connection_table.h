#pragma once
// The connection table of a sniffer: an open-addressing hash map from connection key to
// connection. Its slots grow with use, doubling whenever more than half of them would be taken, up
// to what the most connections the sniffer tracks need: lookups and deletes never allocate, and
// an insert allocates only when the table holds more connections than it ever held. A large
// `max-conn` thus costs memory only when that many connections come. And the small set of server
// endpoints that tells requests from responses.
#include <cstdint>
#include <memory>
#include <vector>

namespace qz::tcp {

struct tcpConnection;

class ConnectionTable {
 public:
  // A table for up to `maxEntries` connections (at most half of the slots are ever used), with
  // slots for `initialEntries` of them to begin with.
  explicit ConnectionTable(uint32_t maxEntries, uint32_t initialEntries = kInitialEntries);

  // The connection stored under `key`, or nullptr. Inline: every packet looks up its connection.
  const std::shared_ptr<tcpConnection>* find(uint64_t key) const {
    for (uint32_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.conn) return nullptr;
      if (s.key == key) return &s.conn;
    }
  }
  // Stores `conn` under `key` (which must not be present).
  void insert(uint64_t key, std::shared_ptr<tcpConnection> conn);
  // Removes `key`; false when it was not present.
  bool erase(uint64_t key);
  // Removes `key` and hands over its connection (empty when it was not present).
  std::shared_ptr<tcpConnection> take(uint64_t key);
  uint32_t size() const { return size_; }
  uint32_t slotCount() const { return static_cast<uint32_t>(slots_.size()); }

  static constexpr uint32_t kInitialEntries = 1024;

  template <class F>
  void forEach(F&& f) const {
    for (const auto& s : slots_)
      if (s.conn) f(s.key, s.conn);
  }

 private:
  struct Slot {
    uint64_t key = 0;
    std::shared_ptr<tcpConnection> conn;  // empty slot when null
  };
  uint32_t home(uint64_t key) const {
    // Fibonacci hashing: keys differ mostly in their low bits (ports) and in the address bits.
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void resize(uint64_t slots);
  void place(uint64_t key, std::shared_ptr<tcpConnection> conn);

  std::vector<Slot> slots_;
  uint32_t mask_ = 0;
  uint32_t shift_ = 0;
  uint32_t size_ = 0;
  uint32_t maxEntries_ = 0;
};

// Server endpoints as (address value << 16) | port; a handful of entries, searched linearly.
class BindingSet {
 public:
  void add(uint64_t v) { values_.push_back(v); }
  bool contains(uint64_t v) const {
    for (uint64_t x : values_)
      if (x == v) return true;
    return false;
  }
  size_t size() const { return values_.size(); }

 private:
  std::vector<uint64_t> values_;
};

}  // namespace qz::tcp
