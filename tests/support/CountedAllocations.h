#pragma once
// Counts the allocations a thread makes while it says so, through
// replacements of every global operator new and delete (plain, array,
// nothrow and aligned: a form left out would pair the library's own new
// with these deletes). Include it in exactly one source file of a test
// program.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace counted_allocations {

// Set by a thread while its allocations count.
inline thread_local bool counting = false;
// Allocations made while counting, by any thread.
inline std::atomic<long> count{0};

inline void* Allocate(std::size_t n, std::size_t align = 0) {
  if (counting) count.fetch_add(1);
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align > alignof(std::max_align_t)) {
    if (::posix_memalign(&p, align, n) != 0) p = nullptr;
  } else {
    p = std::malloc(n);
  }
  return p;
}

inline void* AllocateOrThrow(std::size_t n, std::size_t align = 0) {
  if (void* p = Allocate(n, align)) return p;
  throw std::bad_alloc();
}

}  // namespace counted_allocations

// The replacements pair malloc with free; g++ cannot see that through them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return counted_allocations::AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return counted_allocations::AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_allocations::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_allocations::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_allocations::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_allocations::AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_allocations::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_allocations::Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
