#pragma once
// One second of telemetry of one host: what every reporting task puts on the sample queue and the
// aggregator sender drains.
//
// A sample is built on one thread and freed on another (the sender's), once per second per task,
// with 60 to 80 points in the common case and hundreds of thousands for the query families. So the
// points live in two flat blocks: the specimens in one vector, their names held inline (typical
// names fit; longer ones take a block of their own), and a hash index of positions. Building,
// copying and freeing a sample costs a handful of allocations, not several per point.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log/ts.h"
#include "runtime/chan.h"

namespace qz::telemetry {

// Type codes of a specimen.
inline constexpr char kTypeCounter = 'c';  // per-second counts
inline constexpr char kTypeTotal = 'd';    // cumulative counters
inline constexpr char kTypeGauge = 'g';    // rates and levels
inline constexpr char kTypeTiming = 't';   // durations in nanoseconds

// The name of a point: an owning string that keeps names of up to kInline bytes in place, so a
// specimen with a typical name is one flat record. Converts to and compares with the standard
// string types.
class PointName {
 public:
  static constexpr size_t kInline = 52;

  PointName() noexcept { inline_[0] = '\0'; }
  PointName(std::string_view s) { assign(s); }
  PointName(const std::string& s) : PointName(std::string_view(s)) {}
  PointName(const char* s) : PointName(std::string_view(s)) {}
  PointName(const PointName& o) : PointName(o.view()) {}
  PointName(PointName&& o) noexcept { take(o); }
  PointName& operator=(const PointName& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  PointName& operator=(PointName&& o) noexcept {
    if (this != &o) {
      delete[] heap_;
      take(o);
    }
    return *this;
  }
  ~PointName() { delete[] heap_; }

  const char* data() const { return heap_ ? heap_ : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }

  friend bool operator==(const PointName& a, const PointName& b) { return a.view() == b.view(); }
  friend bool operator==(const PointName& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const PointName& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const PointName& a, const char* b) { return a.view() == b; }

 private:
  friend class Points;  // fills names in place
  void assign(std::string_view s);
  void take(PointName& o) noexcept {
    heap_ = o.heap_;
    size_ = o.size_;
    if (!heap_) std::memcpy(inline_, o.inline_, size_);
    o.heap_ = nullptr;
    o.size_ = 0;
  }

  char* heap_ = nullptr;  // the name when it does not fit inline_
  uint32_t size_ = 0;
  char inline_[kInline];
};

// Storage for the large arrays of the points: a block of 2 MiB or more is backed by huge pages
// where the system allows, so that filling a sample of hundreds of thousands of points costs a
// few dozen page faults rather than thousands; smaller ones come from operator new.
void* AllocatePointBlock(size_t bytes);
void FreePointBlock(void* p, size_t bytes) noexcept;

template <class T>
struct PointBlockAllocator {
  using value_type = T;
  PointBlockAllocator() = default;
  template <class U>
  PointBlockAllocator(const PointBlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocatePointBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreePointBlock(p, n * sizeof(T)); }
  friend bool operator==(const PointBlockAllocator&, const PointBlockAllocator&) { return true; }
};

// One named value.
struct Specimen {
  PointName Name;
  double Value = 0;
  char Type = kTypeGauge;
  bool operator==(const Specimen&) const = default;
};

// The points of a sample: one specimen per name. Storing a name again replaces its specimen.
// Iteration yields (name, specimen) pairs, as a map would, in the order the names were first
// stored.
class Points {
 public:
  struct Ref {
    std::string_view first;
    const Specimen& second;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using reference = const Ref;
    struct Arrow {
      Ref ref;
      const Ref* operator->() const { return &ref; }
    };
    using pointer = Arrow;

    const_iterator() = default;
    explicit const_iterator(const Specimen* p) : p_(p) {}
    // A const value, so `auto& [name, specimen]` binds to it as well as `const auto&`.
    const Ref operator*() const { return {p_->Name.view(), *p_}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++p_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(p_++); }
    bool operator==(const const_iterator&) const = default;

   private:
    const Specimen* p_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Ref;
  using size_type = size_t;

  // Stores `value` and `type` under `name`, replacing what the name held. O(1) amortised.
  void Put(std::string_view name, double value, char type);

  // What PutRun's filler stores points through.
  class Run {
   public:
    void Put(std::string_view name, double value, char type) { points_.append(name, value, type); }

   private:
    friend class Points;
    explicit Run(Points& points) : points_(points) {}
    Points& points_;
  };
  // Stores the points that `fill` puts through the Run it is given, with the same outcome as as
  // many Puts, but finds their slots together once `fill` returns, fetching slots ahead of use: a
  // lookup in a large index waits on memory, and several waits overlap. For runs of thousands of
  // points or more; the points must not be read while `fill` runs.
  template <class Fill>
  void PutRun(Fill&& fill) {
    const size_t start = items_.size();
    try {
      Run run(*this);
      fill(run);
      makeRoom(items_.size(), start);
    } catch (...) {
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(start), items_.end());
      throw;
    }
    indexFrom(start);
  }

  const_iterator begin() const { return const_iterator(items_.data()); }
  const_iterator end() const { return const_iterator(items_.data() + items_.size()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n);

  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The specimen stored under `name`; throws std::out_of_range when there is none.
  const Specimen& at(std::string_view name) const;
  // Removes the point named `name`, if any, and returns how many were removed. O(size()).
  size_t erase(std::string_view name);

  // Equal when both hold the same names with equal specimens, whatever the order.
  friend bool operator==(const Points& a, const Points& b);
  friend bool operator==(const Points& a, const std::map<std::string, Specimen>& b);

 private:
  // A slot holds the upper half of its name's hash above the position + 1, or is 0 when empty:
  // a probe compares names only when the hashes agree.
  static uint64_t slot(uint64_t hash, size_t pos) { return (hash & ~uint64_t{0xffffffff}) | (pos + 1); }
  static size_t positionOf(uint64_t slot) { return (slot & 0xffffffff) - 1; }
  // The slot of `name` in slots_: the one holding its position, or the empty one it would take.
  size_t slotOf(std::string_view name, uint64_t hash) const;
  void append(std::string_view name, double value, char type);
  // Grows slots_ for `n` items, if needed, indexing again the first `indexed` of items_.
  void makeRoom(size_t n, size_t indexed);
  // Indexes items_[begin, end), hashing and fetching slots ahead. An item whose name is indexed
  // already gives that one its value and is dropped, the rest close up behind `begin`; returns
  // where the kept items end.
  size_t index(size_t begin, size_t end) noexcept;
  // Indexes items_ from `start` on and removes the items merged away.
  void indexFrom(size_t start) noexcept;

  std::vector<Specimen, PointBlockAllocator<Specimen>> items_;
  std::vector<uint64_t, PointBlockAllocator<uint64_t>> slots_;  // open addressing, linear probing
};

struct Sample {
  uint64_t Host = 0;      // host id given by the API; 0 when none is known
  log::Ts Timestamp = 0;  // the second the values belong to
  telemetry::Points Points;

  // Stores a point under its own name.
  void Add(std::string_view name, double value, char type) { Points.Put(name, value, type); }
};

// The sample queue: every sampler sends, the aggregator sender receives.
using SampleChan = runtime::Chan<Sample>;
inline constexpr size_t kSampleQueueCapacity = 400;

}  // namespace qz::telemetry
