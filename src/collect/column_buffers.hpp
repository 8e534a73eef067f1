// Column buffers of a read, and how the process keeps what reads let go.
//
// A backtest reads its files a row group at a time and lets each group's
// columns (and the copies made of them) go once replayed. The C library
// gives blocks that large back to the kernel when they are freed (each its
// own mapping, or the top of its heap trimmed), so the next row group's are
// fresh pages again, each one faulted in and zeroed by the kernel on first
// touch: a first backtest paid thousands of such faults.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::collect {

// From the first read on, the process keeps the blocks it frees for its next
// ones: blocks up to 32 MiB come from the C library's heap, and up to 128 MiB
// freed at its top stay there. Once per process, and not when the process
// was started with its own malloc settings (GLIBC_TUNABLES, MALLOC_*_).
void keep_freed_blocks();

// std::allocator with what a vector's resize adds default-initialised
// (numbers left as they are, not zeroed): the decode writes every value.
template <class T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() noexcept = default;
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const ColumnAllocator&, const ColumnAllocator&) noexcept { return true; }
};

template <class T>
using ColumnVec = std::vector<T, ColumnAllocator<T>>;

}  // namespace zv::collect
