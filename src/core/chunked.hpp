// A sequence that grows at the back in fixed chunks of N elements: elements
// never move once placed (as in a deque), but a chunk holds many large
// records, where std::deque's 512-byte blocks hold two, so appending costs an
// allocation per N elements rather than one every other element. Shrinking
// keeps the chunks for the next elements; clear() gives them back, its huge
// blocks to the process's cache (core/huge_pages.hpp) for the next store.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_pages.hpp"

namespace zv {

template <class T, std::size_t N = 256>
class ChunkedDeque {
  static_assert(N > 0 && (N & (N - 1)) == 0, "chunk size must be a power of two");

 public:
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using Owner = std::conditional_t<Const, const ChunkedDeque, ChunkedDeque>;

    Iter() = default;
    Iter(Owner* owner, std::size_t at) : owner_(owner), at_(at) {}
    operator Iter<true>() const { return {owner_, at_}; }  // NOLINT: as the standard iterators convert

    reference operator*() const { return (*owner_)[at_]; }
    pointer operator->() const { return &(*owner_)[at_]; }
    reference operator[](difference_type d) const { return (*owner_)[at_ + static_cast<std::size_t>(d)]; }
    Iter& operator++() { ++at_; return *this; }
    Iter operator++(int) { Iter t = *this; ++at_; return t; }
    Iter& operator--() { --at_; return *this; }
    Iter operator--(int) { Iter t = *this; --at_; return t; }
    Iter& operator+=(difference_type d) { at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + d); return *this; }
    Iter& operator-=(difference_type d) { return *this += -d; }
    friend Iter operator+(Iter i, difference_type d) { return i += d; }
    friend Iter operator+(difference_type d, Iter i) { return i += d; }
    friend Iter operator-(Iter i, difference_type d) { return i -= d; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }
    std::size_t index() const { return at_; }

   private:
    Owner* owner_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ChunkedDeque() = default;
  ChunkedDeque(const ChunkedDeque&) = delete;
  ChunkedDeque& operator=(const ChunkedDeque&) = delete;
  ~ChunkedDeque() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return chunk_at(i)[i & (N - 1)]; }
  const T& operator[](std::size_t i) const { return chunk_at(i)[i & (N - 1)]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Appends an element built from `args` (none: value-initialised). Throws
  // std::bad_alloc with nothing changed, the arguments untouched.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == chunks_.size() * N) {
      if (chunks_.size() == chunks_.capacity()) chunks_.reserve(std::max<std::size_t>(8, 2 * chunks_.size()));
      if (chunks_.size() < kSmallChunks) {
        chunks_.emplace_back(static_cast<T*>(::operator new(sizeof(T) * N, std::align_val_t{alignof(T)})), true);
      } else {
        // A long sequence takes its chunks out of huge-page blocks: filling
        // it costs a page fault per 2 MiB, not per 4 KiB.
        if (block_left_ == 0) {
          if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(4, 2 * blocks_.size()));
          blocks_.push_back(huge_block(kBlockBytes));  // room reserved: only the block can throw
          block_left_ = kBlockChunks;
        }
        T* chunk = static_cast<T*>(blocks_.back()) + (kBlockChunks - block_left_) * N;
        chunks_.emplace_back(chunk, false);
        --block_left_;
      }
    }
    T* slot = &chunk_at(size_)[size_ & (N - 1)];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void pop_back() {
    --size_;
    (*this)[size_].~T();
  }
  // Destroys the elements from n on (none when n >= size()); their room
  // stays for the next ones.
  void truncate(std::size_t n) noexcept {
    while (size_ > n) pop_back();
  }
  // Drops the elements from `first` to the end (the form erase takes after remove_if).
  void erase(const_iterator first, const_iterator last) {
    // Only a tail can be erased; anything else would have to move elements.
    if (last.index() != size_) std::terminate();
    truncate(first.index());
  }
  // Destroys every element and gives all storage back (the elements first:
  // a block goes to the cache as raw memory).
  void clear() noexcept {
    truncate(0);
    for (Chunk& c : chunks_) c.reset();
    chunks_.clear();
    for (void* b : blocks_) free_huge_block(b, kBlockBytes);
    blocks_.clear();
    block_left_ = 0;
  }

 private:
  // Chunks of their own allocation (256 KiB in all, at least one) before the
  // blocks start, so a short sequence holds no block; chunks per block (two
  // huge pages' worth, at least one chunk).
  static constexpr std::size_t kSmallChunks = std::max<std::size_t>(1, (std::size_t{256} << 10) / (sizeof(T) * N));
  // Four MiB of chunks rounds up to the size the cache keeps.
  static constexpr std::size_t kBlockChunks = std::max<std::size_t>(1, kCachedHugeBlock / (sizeof(T) * N));
  static constexpr std::size_t kBlockBytes = kBlockChunks * sizeof(T) * N;
  static_assert(sizeof(T) * N > kCachedHugeBlock || detail::huge_rounded(kBlockBytes) == kCachedHugeBlock);
  struct Free {
    bool own = true;  // false: part of a block, given back with it
    void operator()(T* p) const {
      if (own) ::operator delete(p, std::align_val_t{alignof(T)});
    }
  };
  struct Chunk {
    std::unique_ptr<T, Free> p;
    Chunk(T* chunk, bool own) : p(chunk, Free{own}) {}
    T* get() const { return p.get(); }
    void reset() { p.reset(); }
  };
  T* chunk_at(std::size_t i) const { return chunks_[i / N].get(); }

  std::vector<Chunk> chunks_;  // storage for chunks_.size() * N elements; the first size_ are live
  std::size_t size_ = 0;
  std::vector<void*> blocks_;    // huge-page blocks, each holding kBlockChunks chunks
  std::size_t block_left_ = 0;   // chunks of the newest block not handed out yet
};

}  // namespace zv
