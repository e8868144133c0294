#include "base/memory/quiet_trim.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "base/memory/slice_pool.hpp"

namespace kelp::base {
namespace {

using namespace std::chrono_literals;
using Clock = QuietTrim::Clock;

// Whether the page at `p` is mapped: mincore fails with ENOMEM on an address
// that is not.
bool mapped(const std::uint8_t* p) {
  unsigned char in_core = 0;
  return ::mincore(const_cast<std::uint8_t*>(p), 4096, &in_core) == 0 || errno != ENOMEM;
}

// A pool trimmed as the program trims its own: asked at each look whether
// the release is due.
struct Trimmed {
  SlicePool pool{16};
  QuietTrim trim;
  explicit Trimmed(Clock::time_point start) : trim(5s, start) {}
  void look(Clock::time_point now, bool busy) {
    if (busy) trim.active(now);
    if (trim.take_due(now)) pool.release_free();
  }
};

TEST(QuietTrim, FreeRegionsGoBackOnlyAfterAQuietSpell) {
  const Clock::time_point t0{};
  Trimmed t(t0);
  // One region (2 MiB, eight slices of 256 KiB) taken whole and given back:
  // every slice free. One slice of a second region stays held.
  std::vector<SlicePool::Slice> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(t.pool.take(256 * 1024));
  const std::uint8_t* region = taken[0].bytes.get();
  for (auto& s : taken) t.pool.put(std::move(s));
  SlicePool::Slice held = t.pool.take(4 << 20);
  held.bytes.get()[0] = 1;
  ASSERT_EQ(t.pool.free_count(), 8u);

  // Busy, and quiet for less than the spell: the pool keeps what it has.
  for (auto now : {t0, t0 + 10s, t0 + 14s}) t.look(now, true);
  t.look(t0 + 18s, false);
  EXPECT_EQ(t.pool.free_count(), 8u);
  EXPECT_TRUE(mapped(region));
  EXPECT_EQ(t.trim.next(), t0 + 19s);

  t.look(t0 + 19s, false);
  EXPECT_EQ(t.pool.free_count(), 0u);
  EXPECT_FALSE(mapped(region));
  EXPECT_TRUE(mapped(held.bytes.get()));  // a held slice keeps its region
  EXPECT_EQ(t.trim.next(), std::nullopt);

  // Once per quiet spell: a pool filled again while nothing is active keeps
  // its slices until something has run and gone quiet again.
  t.pool.put(t.pool.take(4096));
  ASSERT_GT(t.pool.free_count(), 0u);
  t.look(t0 + 60s, false);
  EXPECT_GT(t.pool.free_count(), 0u);
  t.look(t0 + 61s, true);
  t.look(t0 + 65s, false);
  EXPECT_GT(t.pool.free_count(), 0u);
  t.look(t0 + 66s, false);
  EXPECT_EQ(t.pool.free_count(), 0u);
}

}  // namespace
}  // namespace kelp::base
