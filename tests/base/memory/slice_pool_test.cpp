#include "base/memory/slice_pool.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace kelp::base {
namespace {

TEST(SlicePool, SlicesOfARegionAreDisjointAndComeBackLastFirst) {
  std::vector<SlicePool::Slice> taken;
  {
    SlicePool pool(8);
    taken.push_back(pool.take(1000));
    EXPECT_EQ(taken[0].capacity, 4096u);  // whole pages
    EXPECT_EQ(pool.free_count(), 8u);     // the rest of the region, as far as the pool keeps
    while (pool.free_count() > 0) taken.push_back(pool.take(4096));
    for (std::size_t i = 0; i < taken.size(); ++i) {
      std::memset(taken[i].bytes.get(), static_cast<int>(i + 1), taken[i].capacity);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const std::uint8_t* p = taken[i].bytes.get();
      EXPECT_EQ(p[0], i + 1);
      EXPECT_EQ(p[taken[i].capacity - 1], i + 1);
    }

    const std::uint8_t* last = taken.back().bytes.get();
    pool.put(std::move(taken.back()));
    taken.pop_back();
    EXPECT_EQ(pool.take(10).bytes.get(), last);
    EXPECT_EQ(pool.take(4096 + 1).capacity, 8192u);  // too large for the free ones: a new region

    for (auto& s : taken) pool.put(s);
    EXPECT_EQ(pool.free_count(), 8u);  // no more than it keeps
  }
  // A slice outlives its pool: its region stays mapped while it is held.
  std::memset(taken[0].bytes.get(), 0xab, taken[0].capacity);
  EXPECT_EQ(taken[0].bytes.get()[4095], 0xab);
}

TEST(SlicePool, SliceLargerThanARegion) {
  SlicePool pool(4);
  auto big = pool.take(3 << 20);
  EXPECT_GE(big.capacity, std::size_t{3} << 20);
  std::memset(big.bytes.get(), 1, big.capacity);
  EXPECT_EQ(pool.free_count(), 0u);  // 4 MiB hold one slice of 3 MiB
}

}  // namespace
}  // namespace kelp::base
