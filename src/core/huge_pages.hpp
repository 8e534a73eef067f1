// An allocator for large tables probed at random (the order table at a
// million orders): blocks of 2 MiB and more are aligned to 2 MiB and marked
// for transparent huge pages, so a probe costs no page-table walk; smaller
// ones come from operator new as usual.
//
// Freed blocks of the standard size are kept, up to a bound, for the next
// owner in the process: a sweep's next backtest then writes into pages
// already faulted in, where fresh ones (each faulted in and zeroed by the
// kernel) cost more than the records' own work.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace zv {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The one block size the process keeps (what chunked stores ask for), and
// how much it keeps in all.
inline constexpr std::size_t kCachedHugeBlock = std::size_t{4} << 20;
inline constexpr std::size_t kHugeCacheBytes = std::size_t{64} << 20;

namespace detail {

// Freed blocks of kCachedHugeBlock bytes, their pages still in. Never
// destroyed: an owner freed during the process's exit still finds it.
struct HugeBlockCache {
  static constexpr std::size_t kMax = kHugeCacheBytes / kCachedHugeBlock;
  std::mutex mu;
  std::vector<void*> blocks;
  HugeBlockCache() { blocks.reserve(kMax); }
};
inline HugeBlockCache& huge_block_cache() {
  static HugeBlockCache* cache = new HugeBlockCache;
  return *cache;
}

// `bytes` rounded up to whole huge pages, or 0 when that overflows.
constexpr std::size_t huge_rounded(std::size_t bytes) noexcept {
  if (bytes > static_cast<std::size_t>(-1) - kHugePage) return 0;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace detail

// A block of at least `bytes` (rounded up to whole 2 MiB pages), aligned to
// 2 MiB and marked for transparent huge pages: memory filled a record at a
// time then costs one page fault per 2 MiB instead of one per 4 KiB. A block
// of the standard size comes from the process's cache when it holds one; its
// contents are then whatever the last owner left. Throws std::bad_alloc;
// give it back with free_huge_block and the same `bytes`.
inline void* huge_block(std::size_t bytes) {
  const std::size_t rounded = detail::huge_rounded(bytes);
  if (rounded == 0) throw std::bad_alloc();
  if (rounded == kCachedHugeBlock) {
    detail::HugeBlockCache& cache = detail::huge_block_cache();
    std::lock_guard lk(cache.mu);
    if (!cache.blocks.empty()) {
      void* p = cache.blocks.back();
      cache.blocks.pop_back();
      return p;
    }
  }
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  return p;
}

// Gives back a block huge_block(bytes) returned. Whatever it held must be
// destroyed already: a kept block is raw memory to its next owner.
inline void free_huge_block(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (detail::huge_rounded(bytes) == kCachedHugeBlock) {
    detail::HugeBlockCache& cache = detail::huge_block_cache();
    std::lock_guard lk(cache.mu);
    if (cache.blocks.size() < detail::HugeBlockCache::kMax) {
      cache.blocks.push_back(p);  // reserved: never allocates
      return;
    }
  }
  std::free(p);
}

// Bytes the process's cache holds now (for tests and diagnostics).
inline std::size_t cached_huge_bytes() noexcept {
  detail::HugeBlockCache& cache = detail::huge_block_cache();
  std::lock_guard lk(cache.mu);
  return cache.blocks.size() * kCachedHugeBlock;
}

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = kHugePage;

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
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge)
      ::operator delete(p, std::align_val_t{alignof(T)});
    else
      free_huge_block(p, bytes);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zv
