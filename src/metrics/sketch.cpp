#include "metrics/sketch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/text.h"

namespace qz::metrics {
namespace {

// Bit j of word w is set when 128 * w + 2 * j + 1 is prime.
const std::vector<uint64_t>& oddPrimeTable() {
  static const std::vector<uint64_t> table = [] {
    const uint32_t limit = kPrimeTableLimit;
    std::vector<bool> composite(limit + 1, false);
    for (uint32_t i = 3; static_cast<uint64_t>(i) * i <= limit; i += 2) {
      if (composite[i]) continue;
      for (uint64_t k = static_cast<uint64_t>(i) * i; k <= limit; k += 2 * i) composite[k] = true;
    }
    std::vector<uint64_t> words(limit / 128 + 1, 0);
    for (uint32_t odd = 3; odd <= limit; odd += 2) {
      if (!composite[odd]) words[odd / 128] |= uint64_t{1} << ((odd % 128) / 2);
    }
    return words;
  }();
  return table;
}

bool isTablePrime(uint32_t odd) { return (oddPrimeTable()[odd / 128] >> ((odd % 128) / 2)) & 1; }

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t a, size_t count) {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  if (a <= 2) {
    out.push_back(2);
    a = 3;
  }
  for (uint32_t odd = a | 1; odd <= kPrimeTableLimit && out.size() < count; odd += 2) {
    if (isTablePrime(odd)) out.push_back(odd);
  }
  return out;
}

runtime::Result<ZeroPages> ZeroPages::Map(size_t bytes) {
  ZeroPages z;
  if (bytes == 0) return z;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return runtime::Error("cannot map " + std::to_string(bytes) + " bytes: " + std::strerror(errno));
  }
  // Keys land on random slots: with huge pages a few hundred keys would make the whole table
  // resident, 2 MiB at a time.
  ::madvise(p, bytes, MADV_NOHUGEPAGE);
  z.data_ = p;
  z.bytes_ = bytes;
  return z;
}

ZeroPages& ZeroPages::operator=(ZeroPages&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, bytes_);
    data_ = std::exchange(o.data_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

ZeroPages::~ZeroPages() {
  if (data_) ::munmap(data_, bytes_);
}

void ZeroPages::Zero() {
  // A private anonymous mapping reads as zero pages again after MADV_DONTNEED.
  if (data_) ::madvise(data_, bytes_, MADV_DONTNEED);
}

template <class T>
runtime::Error SketchRows<T>::init(uint64_t n) {
  // Rows a little longer than n keep them at most 70% full.
  uint64_t m = (n * 10 + 6) / 7;
  if (m > kPrimeTableLimit) return runtime::Error("NewSketch unsupported size");
  auto primes = GetPrimesFrom(static_cast<uint32_t>(m), kSketchRows);
  if (primes.size() < kSketchRows) return runtime::Error("NewSketch unsupported size");
  size_t total = 0;
  for (size_t i = 0; i < kSketchRows; ++i) {
    lengths_[i] = primes[i];
    offsets_[i] = total;
    total += primes[i];
  }
  auto pages = ZeroPages::Map(total * sizeof(T));
  if (!pages) return pages.error();
  pages_ = std::move(*pages);
  return {};
}

template class SketchRows<uint32_t>;
template class SketchRows<uint64_t>;

namespace lastseen32 {

runtime::Result<Sketch> Sketch::NewSketch(uint64_t n) {
  Sketch s;
  if (auto err = s.init(n)) return err;
  return s;
}

uint32_t Sketch::Lookup(uint64_t key) {
  uint32_t oldest = UINT32_MAX;
  for (size_t row = 0; row < kSketchRows; ++row) {
    uint32_t v = Slot(row, key);
    if (v == 0) return 0;
    oldest = std::min(oldest, v);
  }
  return oldest;
}

void Sketch::Update(uint64_t key, uint32_t now) {
  for (size_t row = 0; row < kSketchRows; ++row) Slot(row, key) = now;
}

std::string Sketch::String() const {
  std::string out;
  for (size_t row = 0; row < kSketchRows; ++row) {
    const uint32_t* begin = Row(row);
    std::vector<uint32_t> values(begin, begin + Lengths()[row]);
    out += "Modulus " + std::to_string(Lengths()[row]) + ": " + runtime::FormatList(values) + "\n";
  }
  return out;
}

}  // namespace lastseen32

namespace lastseen32p {

runtime::Result<Sketch> Sketch::NewSketch(uint64_t n) {
  Sketch s;
  if (auto err = s.init(n)) return err;
  s.capacity_ = s.capacityOfRows();
  return s;
}

Sketch::Found Sketch::LookupAndUpdate(uint64_t key, uint32_t now) {
  if (firstValue_ == 0) {
    firstValue_ = lastValue_ = now == 0 ? 1 : now;
  } else if (now >= lastValue_) {
    lastValue_ = now;
  }
  const uint64_t low = key & 0xffffffffu;
  const uint64_t stamped = (uint64_t{lastValue_} << 32) | low;
  SketchState state = kSketchCollided;
  uint32_t result = UINT32_MAX;
  for (size_t row = 0; row < kSketchRows; ++row) {
    uint64_t& e = Slot(row, key);
    if (state != kSketchNew) {
      if (e == 0) {
        state = kSketchNew;
        result = 0;
      } else if (state == kSketchCollided) {
        auto stamp = static_cast<uint32_t>(e >> 32);
        if ((e & 0xffffffffu) == low) {
          state = kSketchPresent;
          result = stamp;
        } else {
          result = std::min(result, stamp);
        }
      }
    }
    e = stamped;
  }
  if (state == kSketchNew) ++usedLower_;
  if (state != kSketchPresent) ++usedUpper_;
  return {result, state};
}

}  // namespace lastseen32p

namespace set {

runtime::Result<Sketch> Sketch::NewSketch(uint64_t n) {
  Sketch s;
  if (auto err = s.init(n)) return err;
  s.capacity_ = s.capacityOfRows();
  return s;
}

SketchState Sketch::Update(uint64_t key) {
  auto fp = static_cast<uint32_t>(key);
  if (fp == 0) fp = static_cast<uint32_t>(key >> 32);
  if (fp == 0) fp = 0x89a50209;
  SketchState state = kSketchCollided;
  for (size_t row = 0; row < kSketchRows; ++row) {
    uint32_t& e = Slot(row, key);
    if (state != kSketchNew) {
      if (e == 0) {
        state = kSketchNew;
      } else if (e == fp) {
        state = kSketchPresent;
      }
    }
    e = fp;
  }
  if (state == kSketchNew) ++usedLower_;
  if (state != kSketchPresent) ++usedUpper_;
  return state;
}

}  // namespace set

uint64_t Crc64(std::string_view bytes) {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t crc = i;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xc96c5795d7870f42ULL : crc >> 1;
      t[i] = crc;
    }
    return t;
  }();
  uint64_t crc = ~uint64_t{0};
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

namespace setbyte {
SketchState Update(set::Sketch& sketch, std::string_view bytes) { return sketch.Update(Crc64(bytes)); }
}  // namespace setbyte

}  // namespace qz::metrics
