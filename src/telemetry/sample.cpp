#include "telemetry/sample.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

namespace qz::telemetry {

void PointName::assign(std::string_view s) {
  char* old = heap_;  // freed last: `s` may view it
  if (s.size() <= kInline) {
    if (!s.empty()) std::memmove(inline_, s.data(), s.size());
    heap_ = nullptr;
  } else {
    heap_ = new char[s.size()];
    std::memcpy(heap_, s.data(), s.size());
  }
  size_ = static_cast<uint32_t>(s.size());
  delete[] old;
}

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* AllocatePointBlock(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without huge pages it is ordinary memory
  return p;
}

void FreePointBlock(void* p, size_t bytes) noexcept {
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

namespace {
uint64_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
// How many names of a run are hashed, and their first slots fetched, before the first is probed.
constexpr size_t kAhead = 8;
}  // namespace

size_t Points::slotOf(std::string_view name, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0 && (((slots_[i] ^ hash) >> 32) != 0 || items_[positionOf(slots_[i])].Name != name))
    i = (i + 1) & mask;
  return i;
}

void Points::append(std::string_view name, double value, char type) {
  Specimen& s = items_.emplace_back();  // the name goes straight into its place
  try {
    s.Name.assign(name);
  } catch (...) {
    items_.pop_back();
    throw;
  }
  s.Value = value;
  s.Type = type;
}

size_t Points::index(size_t begin, size_t end) noexcept {
  const size_t mask = slots_.size() - 1;
  uint64_t hashes[kAhead];
  auto fetch = [&](size_t k) {
    const uint64_t h = hashOf(items_[k].Name.view());
    __builtin_prefetch(&slots_[h & mask]);
    hashes[k % kAhead] = h;
  };
  for (size_t k = begin; k < end && k < begin + kAhead; ++k) fetch(k);
  size_t kept = begin;
  for (size_t k = begin; k < end; ++k) {
    const uint64_t h = hashes[k % kAhead];
    if (k + kAhead < end) fetch(k + kAhead);
    Specimen& s = items_[k];
    const size_t i = slotOf(s.Name.view(), h);
    if (slots_[i] != 0) {  // stored before: the first place keeps the later value
      Specimen& first = items_[positionOf(slots_[i])];
      first.Value = s.Value;
      first.Type = s.Type;
      continue;
    }
    if (kept != k) items_[kept] = std::move(s);
    slots_[i] = slot(h, kept++);
  }
  return kept;
}

void Points::indexFrom(size_t start) noexcept {
  const size_t kept = index(start, items_.size());
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
}

void Points::makeRoom(size_t n, size_t indexed) {
  // At most half the slots are taken, so probes stay short and always end at an empty slot.
  if (2 * n <= slots_.size()) return;
  slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * n)), 0);
  index(0, indexed);  // distinct names: nothing moves
}

void Points::reserve(size_t n) {
  items_.reserve(n);
  makeRoom(n, items_.size());
}

void Points::Put(std::string_view name, double value, char type) {
  makeRoom(items_.size() + 1, items_.size());
  const uint64_t h = hashOf(name);
  const size_t i = slotOf(name, h);
  if (slots_[i] != 0) {
    Specimen& s = items_[positionOf(slots_[i])];
    s.Value = value;
    s.Type = type;
    return;
  }
  append(name, value, type);
  slots_[i] = slot(h, items_.size() - 1);
}

Points::const_iterator Points::find(std::string_view name) const {
  if (items_.empty()) return end();
  const size_t i = slotOf(name, hashOf(name));
  return slots_[i] == 0 ? end() : const_iterator(items_.data() + positionOf(slots_[i]));
}

const Specimen& Points::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no point named " + std::string(name));
  return it->second;
}

size_t Points::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  items_.erase(items_.begin() + (&it->second - items_.data()));
  std::fill(slots_.begin(), slots_.end(), 0);
  index(0, items_.size());
  return 1;
}

bool operator==(const Points& a, const Points& b) {
  if (a.size() != b.size()) return false;
  for (const Specimen& s : a.items_) {
    auto it = b.find(s.Name.view());
    if (it == b.end() || !(it->second == s)) return false;
  }
  return true;
}

bool operator==(const Points& a, const std::map<std::string, Specimen>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, s] : b) {
    auto it = a.find(name);
    if (it == a.end() || !(it->second == s)) return false;
  }
  return true;
}

}  // namespace qz::telemetry
