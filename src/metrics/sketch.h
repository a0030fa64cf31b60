#pragma once
// Fixed-size hash sketches of seven rows of prime length: a key maps to slot key mod length in
// every row. Memory is reserved at construction whatever the number of keys seen, but a page of
// it costs nothing until a key is written there (see ZeroPages).
//   lastseen32::Sketch   last time a key was seen (the sample filters)
//   lastseen32p::Sketch  last time plus the key's low bits, to tell "seen" from "collided"
//                        (the tag-rate detector)
//   set::Sketch          membership by fingerprint (query-tag deduplication); setbyte keys it
//                        by the CRC-64 of a byte string
// None locks: each belongs to one task.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qz::metrics {

inline constexpr size_t kSketchRows = 7;
// The primes are drawn from the odd numbers up to this bound.
inline constexpr uint32_t kPrimeTableLimit = 1498111;

// The first `count` primes not below `a` (fewer when the table runs out).
std::vector<uint32_t> GetPrimesFrom(uint32_t a, size_t count);

// What an update found.
enum SketchState : uint8_t {
  kSketchNew = 0,       // some slot was empty: never seen
  kSketchCollided = 1,  // every slot held another key
  kSketchPresent = 2,   // no empty slot, and the key matched
};

// Zero-filled memory straight from the kernel: its pages stay unbacked until first written, so a
// sketch sized for a million keys that sees a few thousand costs a few hundred pages, not tens of
// megabytes. Reading an unwritten page maps the shared zero page, which costs nothing either.
class ZeroPages {
 public:
  ZeroPages() = default;
  ZeroPages(ZeroPages&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr, o.bytes_ = 0; }
  ZeroPages& operator=(ZeroPages&& o) noexcept;
  ~ZeroPages();
  // Fails with "cannot map %d bytes: %s".
  static runtime::Result<ZeroPages> Map(size_t bytes);
  void* data() const { return data_; }
  size_t size() const { return bytes_; }
  // Every byte zero again, and the pages handed back to the kernel.
  void Zero();

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// Seven rows of T laid out one after the other.
template <class T>
class SketchRows {
 public:
  const std::array<uint32_t, kSketchRows>& Lengths() const { return lengths_; }
  T& Slot(size_t row, uint64_t key) { return slots()[offsets_[row] + key % lengths_[row]]; }
  void Clear() { pages_.Zero(); }
  const T* Row(size_t row) const { return slots() + offsets_[row]; }
  // Bytes the rows reserve (resident only where written).
  size_t Bytes() const { return pages_.size(); }

 protected:
  // The rows for tracking about n distinct keys; fails with "NewSketch unsupported size".
  runtime::Error init(uint64_t n);
  uint32_t capacityOfRows() const { return (lengths_[0] * 7 + 9) / 10; }

 private:
  std::array<uint32_t, kSketchRows> lengths_{};
  std::array<size_t, kSketchRows> offsets_{};
  ZeroPages pages_;
  T* slots() const { return static_cast<T*>(pages_.data()); }
};

namespace lastseen32 {
class Sketch : public SketchRows<uint32_t> {
 public:
  static runtime::Result<Sketch> NewSketch(uint64_t n);
  // The oldest time stamp among the key's slots; 0 when any of them is empty (never seen).
  uint32_t Lookup(uint64_t key);
  void Update(uint64_t key, uint32_t now);
  void Reset() { Clear(); }
  // One line per row: "Modulus %d: [v v ...]\n".
  std::string String() const;
};
}  // namespace lastseen32

namespace lastseen32p {
class Sketch : public SketchRows<uint64_t> {
 public:
  struct Found {
    uint32_t Time;
    SketchState State;
  };
  static runtime::Result<Sketch> NewSketch(uint64_t n);
  // Looks the key up and stamps it with `now` (never older than the newest stamp seen).
  Found LookupAndUpdate(uint64_t key, uint32_t now);

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }
  uint32_t FirstValue() const { return firstValue_; }
  uint32_t LastValue() const { return lastValue_; }

 private:
  uint32_t capacity_ = 0, usedLower_ = 0, usedUpper_ = 0, firstValue_ = 0, lastValue_ = 0;
};
}  // namespace lastseen32p

namespace set {
class Sketch : public SketchRows<uint32_t> {
 public:
  static runtime::Result<Sketch> NewSketch(uint64_t n);
  SketchState Update(uint64_t key);

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }

 private:
  uint32_t capacity_ = 0, usedLower_ = 0, usedUpper_ = 0;
};
}  // namespace set

namespace setbyte {
// A set sketch keyed by byte strings: the key is the CRC-64/XZ of the bytes.
inline runtime::Result<set::Sketch> NewSketch(uint64_t n) { return set::Sketch::NewSketch(n); }
SketchState Update(set::Sketch& sketch, std::string_view bytes);
}  // namespace setbyte

// CRC-64 with the ECMA-182 polynomial, reflected, inverted before and after (CRC-64/XZ).
uint64_t Crc64(std::string_view bytes);

}  // namespace qz::metrics
