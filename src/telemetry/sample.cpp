#include "telemetry/sample.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <new>
#include <functional>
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
size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

size_t Points::slotOf(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  size_t i = hashOf(name) & mask;
  while (slots_[i] != 0 && items_[slots_[i] - 1].Name != name) i = (i + 1) & mask;
  return i;
}

void Points::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t k = 0; k < items_.size(); ++k) {
    size_t i = hashOf(items_[k].Name.view()) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
}

void Points::reserve(size_t n) {
  items_.reserve(n);
  if (2 * n > slots_.size()) rehash(std::bit_ceil(std::max<size_t>(16, 2 * n)));
}

void Points::Put(std::string_view name, double value, char type) {
  // At most half the slots are taken, so probes stay short and always end at an empty slot.
  if (2 * (items_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  size_t i = slotOf(name);
  if (slots_[i] != 0) {
    Specimen& s = items_[slots_[i] - 1];
    s.Value = value;
    s.Type = type;
    return;
  }
  Specimen& s = items_.emplace_back();  // the name goes straight into its place
  s.Name.assign(name);
  s.Value = value;
  s.Type = type;
  slots_[i] = static_cast<uint32_t>(items_.size());
}

Points::const_iterator Points::find(std::string_view name) const {
  if (items_.empty()) return end();
  size_t i = slotOf(name);
  return slots_[i] == 0 ? end() : const_iterator(items_.data() + slots_[i] - 1);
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
  rehash(slots_.size());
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
