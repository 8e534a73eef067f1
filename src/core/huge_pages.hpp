// An allocator for large tables probed at random (the order table at a
// million orders): blocks of 2 MiB and more are aligned to 2 MiB and marked
// for transparent huge pages, so a probe costs no page-table walk; smaller
// ones come from operator new as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zv {

// A block of at least `bytes` (rounded up to whole 2 MiB pages), aligned to
// 2 MiB and marked for transparent huge pages: memory filled a record at a
// time then costs one page fault per 2 MiB instead of one per 4 KiB. Throws
// std::bad_alloc; give it back with free_huge_block.
inline void* huge_block(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes > static_cast<std::size_t>(-1) - kHuge) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (!p) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  return p;
}
inline void free_huge_block(void* p) noexcept { std::free(p); }

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(huge_block(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge)
      ::operator delete(p, std::align_val_t{alignof(T)});
    else
      free_huge_block(p);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zv
