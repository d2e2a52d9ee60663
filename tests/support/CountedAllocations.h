#pragma once

// This program's own global allocation functions, counting what a thread
// allocates inside a CountedScope. Include it in exactly one file of a test
// program of its own (an allocation suite), so that no other suite runs with
// them.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvex::testing::counted_allocations {

inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;

inline void* Allocate(std::size_t size) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace orvex::testing::counted_allocations

namespace orvex::testing {

// Counts what this thread allocates while it lives.
class CountedScope {
 public:
  CountedScope() {
    counted_allocations::allocations = 0;
    counted_allocations::counting = true;
  }
  ~CountedScope() { counted_allocations::counting = false; }
  std::size_t allocations_so_far() const { return counted_allocations::allocations; }
};

}  // namespace orvex::testing

void* operator new(std::size_t size) {
  if (void* p = orvex::testing::counted_allocations::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orvex::testing::counted_allocations::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orvex::testing::counted_allocations::Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
