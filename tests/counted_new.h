// The program's allocations through a counter that can be told to fail the n-th one. Include
// it in one file of a test program only: it replaces the global operator new and delete.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// The thread sanitizer's runtime defines operator new itself, so that build cannot count.
#if defined(__SANITIZE_THREAD__)
#define COUNTED_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COUNTED_NEW 0
#endif
#endif
#ifndef COUNTED_NEW
#define COUNTED_NEW 1
#endif

namespace counted_new {

// Allocations left before one fails; negative: none fails. Counted on each thread apart, so
// that worker threads never fail.
inline thread_local long long allocations_left = -1;
// Allocations made on this thread, for a test to learn how many a call makes.
inline thread_local long long allocations_made = 0;

#if COUNTED_NEW
inline void* allocate(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  ++allocations_made;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#endif

}  // namespace counted_new

#if COUNTED_NEW
void* operator new(std::size_t size) { return counted_new::allocate(size); }
void* operator new[](std::size_t size) { return counted_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
