#pragma once
// Counts the allocations of a test binary: replaces the global operator new, in every form, with
// one that counts before it takes the memory from malloc, and the matching deletes. The tests that
// prove a path allocates nothing read the counters before and after it.
//
// Include this header in exactly one translation unit of a test binary. The replacements are
// definitions of the process's own operator new and delete, and the language forbids declaring
// them inline, so a second including file in the same binary is a duplicate definition at link
// time. For the same reason a counting test is a binary of its own (every allocation of the
// process goes through these), and it stays out of the ThreadSanitizer build, whose runtime
// replaces operator new itself.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_counter {

namespace detail {
inline std::atomic<uint64_t> process{0};
inline thread_local uint64_t thread = 0;

inline void* allocate(size_t n, size_t align = 0) {
  process.fetch_add(1, std::memory_order_relaxed);
  ++thread;
  if (n == 0) n = 1;
  void* p =
      align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Out of line, so that the compiler does not pair inlined news and deletes of its own accord.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }
}  // namespace detail

// Allocations of the whole process so far.
inline uint64_t ProcessAllocations() { return detail::process.load(std::memory_order_relaxed); }

// Allocations of the calling thread so far.
inline uint64_t ThreadAllocations() { return detail::thread; }

}  // namespace alloc_counter

void* operator new(size_t n) { return alloc_counter::detail::allocate(n); }
void* operator new[](size_t n) { return alloc_counter::detail::allocate(n); }
void* operator new(size_t n, std::align_val_t a) { return alloc_counter::detail::allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return alloc_counter::detail::allocate(n, size_t(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc_counter::detail::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return alloc_counter::detail::allocate(n, size_t(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p) noexcept { alloc_counter::detail::release(p); }
void operator delete(void* p, size_t) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p, size_t) noexcept { alloc_counter::detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alloc_counter::detail::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { alloc_counter::detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc_counter::detail::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { alloc_counter::detail::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { alloc_counter::detail::release(p); }
