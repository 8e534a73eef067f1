// Column buffers of a read, sized without zeroing, and the pools that keep
// them for the next row group.
//
// A backtest reads its files a row group at a time and lets each group's
// columns (and the copies it keeps of them) go once replayed. Handed back to
// the C library, blocks that large go back to the kernel, so the next row
// group's would be fresh pages again, each faulted in and zeroed by the
// kernel on first touch: a first backtest paid thousands of such faults. A
// pool belongs to what reads (the files' handles a run holds): the blocks
// their columns let go are kept for the next ones while it lives, and freed
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::collect {

class ColumnPool {
 public:
  ColumnPool() = default;
  ColumnPool(const ColumnPool&) = delete;
  ColumnPool& operator=(const ColumnPool&) = delete;
  ~ColumnPool();

  // A block of at least `bytes` (64-byte aligned): a kept one when one is large enough;
  // contents unspecified. Throws std::bad_alloc.
  void* take(std::size_t bytes);
  // A block take() gave, kept for a later take() (within what all pools keep), else freed.
  void give(void* p) noexcept;
  // What this pool keeps now, in bytes.
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::size_t, void*>> kept_;  // capacity, block
  std::size_t bytes_ = 0;
};

// std::allocator's interface: from the pool when it has one (else the C++ runtime's), and
// what a vector's resize adds default-initialised (numbers left as they are, not zeroed: the
// decode writes every value).
// The pool the file handles alive now share (a new one when none is): one run's reads, or the
// runs of a process under way at once, reuse each other's blocks; it goes with the last holder.
std::shared_ptr<ColumnPool> shared_column_pool();

template <class T>
struct ColumnAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ColumnAllocator() noexcept = default;
  explicit ColumnAllocator(std::shared_ptr<ColumnPool> p) noexcept : pool(std::move(p)) {}
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>& o) noexcept : pool(o.pool) {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (!pool) return std::allocator<T>().allocate(n);
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pool->take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!pool) return std::allocator<T>().deallocate(p, n);
    pool->give(p);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const ColumnAllocator& a, const ColumnAllocator<U>& b) noexcept {
    return a.pool == b.pool;
  }

  std::shared_ptr<ColumnPool> pool;
};

template <class T>
using ColumnVec = std::vector<T, ColumnAllocator<T>>;

// The rows of `in` (n items of `width` bytes: 1, 2, 4 or 8) whose keep[i] is not 0, in order,
// into `out` (room for as many). Returns how many.
std::size_t keep_rows(const void* in, std::size_t n, std::size_t width, const std::uint8_t* keep, void* out);

// Each of n codes' item of `lut` (lut_n items of `width` bytes: 1, 2, 4 or 8), in order, into `out`
// (room for n). Returns false, `out` unspecified, when a code is not an index into `lut`.
bool codes_through(const std::int32_t* codes, std::size_t n, const void* lut, std::size_t lut_n, std::size_t width,
                   void* out);

}  // namespace zv::collect
