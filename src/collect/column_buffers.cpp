#include "collect/column_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zv::collect {

namespace {

constexpr std::size_t kAlign = 64;
// A block's capacity is written this far before the address handed out.
constexpr std::size_t kHeader = kAlign;
// Smaller blocks are the C library's as any other (its small blocks stay in its heap).
constexpr std::size_t kKeepFrom = std::size_t{64} << 10;
// Kept blocks are sized in these steps, so that one row group's columns fit the next one's.
constexpr std::size_t kStep = std::size_t{64} << 10;
// What all pools keep at once, at most: about two row groups' columns (more kept idle only raises the peak).
constexpr std::size_t kKeepAtMost = std::size_t{12} << 20;

std::atomic<std::size_t> g_kept{0};

void free_block(void* block, std::size_t cap) noexcept {
  ::operator delete(block, cap + kHeader, std::align_val_t{kAlign});
}

template <class T>
std::size_t keep_as(const void* in, std::size_t n, const std::uint8_t* keep, void* out) {
  const auto* src = static_cast<const T*>(in);
  auto* dst = static_cast<T*>(out);
  // Rows are mostly kept: each run of kept rows is found (its end by memchr once it is long) and
  // copied as a block, not tested and copied a row at a time.
  constexpr std::size_t kShort = 16;
  std::size_t k = 0, i = 0;
  while (i < n) {
    if (keep[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    const std::size_t probe = std::min(n, i + kShort);
    while (j < probe && keep[j] != 0) ++j;
    if (j == probe && j < n) {
      const void* zero = std::memchr(keep + j, 0, n - j);
      j = zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - keep) : n;
    }
    if (j - i <= kShort) {
      for (std::size_t r = i; r < j; ++r) dst[k++] = src[r];
    } else {
      std::memcpy(dst + k, src + i, (j - i) * sizeof(T));
      k += j - i;
    }
    i = j;
  }
  return k;
}

template <class T>
bool through_as(const std::int32_t* codes, std::size_t n, const void* lut, std::size_t lut_n, void* out) {
  const auto* table = static_cast<const T*>(lut);
  auto* dst = static_cast<T*>(out);
  // The codes checked in one pass (a reduction without a branch), then looked up without a test each.
  // Their bits or-ed together bound every code (none is above it): below the table's size, all are
  // in it; else the largest is found (a negative code is a large one either way).
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= static_cast<std::uint32_t>(codes[i]);
  if (any >= lut_n) {
    std::uint32_t hi = 0;
    for (std::size_t i = 0; i < n; ++i) hi = std::max(hi, static_cast<std::uint32_t>(codes[i]));
    if (hi >= lut_n) return false;
  }
  if (any == 0) {  // every code 0 (a file of one market, say): one item throughout
    std::fill(dst, dst + n, table[0]);
    return true;
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) dst[i] = table[static_cast<std::uint32_t>(codes[i])];
  return true;
}

}  // namespace

ColumnPool::~ColumnPool() {
  for (auto& [cap, block] : kept_) {
    g_kept.fetch_sub(cap, std::memory_order_relaxed);
    free_block(block, cap);
  }
}

void* ColumnPool::take(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kStep - kHeader) throw std::bad_alloc();
  const std::size_t cap = bytes < kKeepFrom ? (bytes == 0 ? 1 : bytes) : (bytes + kStep - 1) / kStep * kStep;
  if (cap >= kKeepFrom) {
    std::lock_guard lock(mu_);
    // The smallest kept block that holds it: its pages are the process's already.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->first >= cap && (best == kept_.end() || it->first < best->first)) best = it;
    if (best != kept_.end()) {
      char* block = static_cast<char*>(best->second);
      bytes_ -= best->first;
      g_kept.fetch_sub(best->first, std::memory_order_relaxed);
      *best = kept_.back();
      kept_.pop_back();
      return block + kHeader;
    }
  }
  auto* block = static_cast<char*>(::operator new(cap + kHeader, std::align_val_t{kAlign}));
  std::memcpy(block, &cap, sizeof cap);
  return block + kHeader;
}

void ColumnPool::give(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  std::size_t cap;
  std::memcpy(&cap, block, sizeof cap);
  if (cap >= kKeepFrom) {
    std::lock_guard lock(mu_);
    std::size_t all = g_kept.load(std::memory_order_relaxed);
    while (all + cap <= kKeepAtMost && !g_kept.compare_exchange_weak(all, all + cap, std::memory_order_relaxed)) {
    }
    if (all + cap <= kKeepAtMost) {
      try {
        kept_.emplace_back(cap, block);
        bytes_ += cap;
        return;
      } catch (...) {  // no room to note it: freed below
        g_kept.fetch_sub(cap, std::memory_order_relaxed);
      }
    }
  }
  free_block(block, cap);
}

std::size_t ColumnPool::kept_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::shared_ptr<ColumnPool> shared_column_pool() {
  // Never destroyed: a handle may be made or let go after static destructors ran.
  static auto& mu = *new std::mutex;
  static auto& current = *new std::weak_ptr<ColumnPool>;
  std::lock_guard lock(mu);
  std::shared_ptr<ColumnPool> pool = current.lock();
  if (!pool) {
    pool = std::make_shared<ColumnPool>();
    current = pool;
  }
  return pool;
}

std::size_t keep_rows(const void* in, std::size_t n, std::size_t width, const std::uint8_t* keep, void* out) {
  switch (width) {
    case 1:
      return keep_as<std::uint8_t>(in, n, keep, out);
    case 2:
      return keep_as<std::uint16_t>(in, n, keep, out);
    case 4:
      return keep_as<std::uint32_t>(in, n, keep, out);
    case 8:
      return keep_as<std::uint64_t>(in, n, keep, out);
    default:
      throw std::invalid_argument("rows of 1, 2, 4 or 8 bytes");
  }
}

bool codes_through(const std::int32_t* codes, std::size_t n, const void* lut, std::size_t lut_n, std::size_t width,
                   void* out) {
  if (n == 0) return true;
  if (lut_n == 0) return false;
  switch (width) {
    case 1:
      return through_as<std::uint8_t>(codes, n, lut, lut_n, out);
    case 2:
      return through_as<std::uint16_t>(codes, n, lut, lut_n, out);
    case 4:
      return through_as<std::uint32_t>(codes, n, lut, lut_n, out);
    case 8:
      return through_as<std::uint64_t>(codes, n, lut, lut_n, out);
    default:
      throw std::invalid_argument("items of 1, 2, 4 or 8 bytes");
  }
}

}  // namespace zv::collect
