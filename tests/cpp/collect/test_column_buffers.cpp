// The read's column pool: a block let go serves the next one that fits, what all pools keep
// stays bounded, and the handles alive share one pool that goes with the last.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "collect/column_buffers.hpp"

namespace zv::collect {

TEST(ColumnPool, ABlockLetGoServesTheNextThatFitsAndAllPoolsKeepABoundedAmount) {
  ColumnPool pool;
  void* a = pool.take(1 << 20);
  std::memset(a, 7, 1 << 20);  // the whole size asked is there
  pool.give(a);
  EXPECT_EQ(pool.kept_bytes(), std::size_t{1} << 20);
  EXPECT_EQ(pool.take((1 << 20) - 1000), a);  // fits: the same block again
  EXPECT_EQ(pool.kept_bytes(), 0u);
  void* big = pool.take(std::size_t{2} << 20);  // none kept that fits: a new one
  EXPECT_NE(big, a);
  pool.give(a);
  pool.give(big);
  // Far more let go than is kept: the rest goes back, the amount kept stays bounded.
  std::vector<void*> many;
  for (int i = 0; i < 80; ++i) many.push_back(pool.take(1 << 20));
  for (void* p : many) pool.give(p);
  EXPECT_LE(pool.kept_bytes(), std::size_t{12} << 20);
  EXPECT_GT(pool.kept_bytes(), 0u);
}

TEST(ColumnPool, VectorsFromThePoolAndTheHandlesShareOneThatGoesWithTheLast) {
  std::weak_ptr<ColumnPool> gone;
  {
    auto p = shared_column_pool();
    EXPECT_EQ(shared_column_pool(), p);  // alive: shared
    gone = p;
    ColumnVec<double> v{ColumnAllocator<double>(p)};
    v.resize(200'000);
    v.back() = 1.5;
    ColumnVec<double> w = std::move(v);  // the pool goes along
    EXPECT_EQ(w.get_allocator().pool, p);
    EXPECT_EQ(w.back(), 1.5);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_NE(shared_column_pool(), nullptr);
}

TEST(ColumnPool, KeepRowsKeepsTheMarkedRowsInOrderForEveryWidth) {
  const std::vector<std::uint8_t> keep{0, 1, 1, 0, 1, 0};
  const std::vector<std::uint64_t> in8{1, 2, 3, 4, 5, 6};
  std::vector<std::uint64_t> out8(3);
  EXPECT_EQ(keep_rows(in8.data(), in8.size(), 8, keep.data(), out8.data()), 3u);
  EXPECT_EQ(out8, (std::vector<std::uint64_t>{2, 3, 5}));
  const std::vector<std::uint8_t> in1{9, 8, 7, 6, 5, 4};
  std::vector<std::uint8_t> out1(3);
  EXPECT_EQ(keep_rows(in1.data(), in1.size(), 1, keep.data(), out1.data()), 3u);
  EXPECT_EQ(out1, (std::vector<std::uint8_t>{8, 7, 5}));
  EXPECT_THROW(keep_rows(in1.data(), in1.size(), 3, keep.data(), out1.data()), std::invalid_argument);
}

TEST(ColumnPool, CodesThroughALookUpTableForEveryWidthAndRefusesACodeOutside) {
  const std::vector<std::int32_t> codes{2, 0, 1, 1, 2, 0, 0, 2, 1};
  const std::vector<std::int8_t> lut1{-1, 0, 1};
  std::vector<std::int8_t> out1(codes.size());
  ASSERT_TRUE(codes_through(codes.data(), codes.size(), lut1.data(), lut1.size(), 1, out1.data()));
  EXPECT_EQ(out1, (std::vector<std::int8_t>{1, -1, 0, 0, 1, -1, -1, 1, 0}));
  const std::vector<std::uint16_t> lut2{7, 8, 9};
  std::vector<std::uint16_t> out2(codes.size());
  ASSERT_TRUE(codes_through(codes.data(), codes.size(), lut2.data(), lut2.size(), 2, out2.data()));
  EXPECT_EQ(out2, (std::vector<std::uint16_t>{9, 7, 8, 8, 9, 7, 7, 9, 8}));
  const std::vector<std::int32_t> lut4{5, 6, 7};
  std::vector<std::int32_t> out4(codes.size());
  ASSERT_TRUE(codes_through(codes.data(), codes.size(), lut4.data(), lut4.size(), 4, out4.data()));
  EXPECT_EQ(out4, (std::vector<std::int32_t>{7, 5, 6, 6, 7, 5, 5, 7, 6}));
  const std::vector<double> lut8{0.5, 1.5, 2.5};
  std::vector<double> out8(codes.size());
  ASSERT_TRUE(codes_through(codes.data(), codes.size(), lut8.data(), lut8.size(), 8, out8.data()));
  EXPECT_EQ(out8, (std::vector<double>{2.5, 0.5, 1.5, 1.5, 2.5, 0.5, 0.5, 2.5, 1.5}));
  // every code 0 (a file of one market): the first item throughout
  const std::vector<std::int32_t> zeros(37, 0);
  std::vector<std::int32_t> out0(zeros.size(), -9);
  ASSERT_TRUE(codes_through(zeros.data(), zeros.size(), lut4.data(), 1, 4, out0.data()));
  EXPECT_EQ(out0, std::vector<std::int32_t>(zeros.size(), 5));
  // a code past the table, a negative one, any code of an empty table: refused
  for (const std::int32_t bad : {3, -1}) {
    std::vector<std::int32_t> c = codes;
    c[5] = bad;
    EXPECT_FALSE(codes_through(c.data(), c.size(), lut1.data(), lut1.size(), 1, out1.data())) << bad;
  }
  EXPECT_FALSE(codes_through(codes.data(), codes.size(), lut1.data(), 0, 1, out1.data()));
  EXPECT_TRUE(codes_through(codes.data(), 0, lut1.data(), 0, 1, out1.data()));  // no rows: nothing to look up
  EXPECT_THROW(codes_through(codes.data(), codes.size(), lut1.data(), lut1.size(), 3, out1.data()),
               std::invalid_argument);
}

}  // namespace zv::collect
