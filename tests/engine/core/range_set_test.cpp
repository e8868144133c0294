/*
 * Checks a set of half-open byte ranges: how inserting and subtracting reshape it, and what can be
 * asked of it. The table test builds a set by inserts, applies one operation and compares the
 * resulting list, so sorted order and merging are checked along with the content. The later tests
 * start from ready-made sets and check gaps, total, containment and the scaled coverage map.
 */
#include "engine/core/range_set.hpp"

#include <initializer_list>

#include <gtest/gtest.h>

#include "support/range_sets.hpp"

namespace kelp::engine {
namespace {

using test::set_of;

std::vector<ByteRange> of(const RangeSet& s) { return s.ranges(); }

TEST(RangeSet, InsertAndSubtract) {
  struct Case {
    const char* what;
    std::vector<ByteRange> before;
    bool insert;
    ByteRange arg;
    std::vector<ByteRange> after;
  };
  // Ends are exclusive, so {0, 10} and {10, 20} touch and merge into {0, 20}, and subtracting
  // {100, 200} from {0, 100} takes nothing. Empty and reversed arguments leave the set as it is.
  // An insert may join or swallow several ranges at once, and a subtract may split one range in
  // two.
  const Case cases[] = {
      {"empty insert", {{0, 10}}, true, {5, 5}, {{0, 10}}},
      {"reversed insert", {{0, 10}}, true, {8, 3}, {{0, 10}}},
      {"reversed subtract", {{0, 10}}, false, {8, 3}, {{0, 10}}},
      {"bridge overlapping", {{0, 10}, {20, 30}}, true, {5, 25}, {{0, 30}}},
      {"bridge touching", {{0, 10}, {20, 30}}, true, {10, 20}, {{0, 30}}},
      {"append touching", {{0, 10}}, true, {10, 20}, {{0, 20}}},
      {"disjoint in the middle", {{0, 10}, {40, 50}}, true, {20, 30}, {{0, 10}, {20, 30}, {40, 50}}},
      {"swallow several", {{5, 6}, {8, 9}, {12, 13}}, true, {0, 100}, {{0, 100}}},
      {"hole", {{0, 100}}, false, {10, 20}, {{0, 10}, {20, 100}}},
      {"after the end", {{0, 100}}, false, {100, 200}, {{0, 100}}},
      {"everything", {{0, 100}}, false, {0, 100}, {}},
      {"across two", {{0, 10}, {20, 30}}, false, {5, 25}, {{0, 5}, {25, 30}}},
      {"on empty", {}, false, {0, 10}, {}},
  };
  for (const auto& c : cases) {
    RangeSet s;
    for (auto r : c.before) s.insert(r.start, r.end);
    if (c.insert) {
      s.insert(c.arg.start, c.arg.end);
    } else {
      s.subtract(c.arg.start, c.arg.end);
    }
    EXPECT_EQ(of(s), c.after) << c.what;
  }
}

TEST(RangeSet, GapsTotalContains) {
  auto s = set_of({{10, 20}, {30, 40}});
  // Below 35 there is no gap after 30, because {30, 40} covers the rest; below 50 the tail {40,
  // 50} is reported too.
  EXPECT_EQ(of(s.gaps_below(35)), (std::vector<ByteRange>{{0, 10}, {20, 30}}));
  EXPECT_EQ(of(s.gaps_below(50)), (std::vector<ByteRange>{{0, 10}, {20, 30}, {40, 50}}));
  EXPECT_EQ(of(s.gaps_below(0)), std::vector<ByteRange>{});
  EXPECT_EQ(of(RangeSet{}.gaps_below(7)), (std::vector<ByteRange>{{0, 7}}));
  EXPECT_EQ(s.total(), 20u);
  EXPECT_TRUE(s.contains(12, 20));
  // Both ends are covered, but the hole from 20 to 30 lies between them, so checking the ends
  // would not be enough.
  EXPECT_FALSE(s.contains(15, 31));
  EXPECT_FALSE(s.contains(0, 1));
}

TEST(RangeSet, CoverageMap) {
  auto s = set_of({{0, 300}, {500, 625}});
  // Four cells of 250 bytes: the first is full (255), the second holds 50 bytes (50 / 250 * 255 =
  // 51), the third 125 bytes (127.5, rounded up to 128), the last none.
  EXPECT_EQ(s.coverage_map(1000, 4), (std::vector<std::uint8_t>{255, 51, 128, 0}));
  EXPECT_EQ(s.coverage_map(1000, 0), std::vector<std::uint8_t>{});
  EXPECT_EQ(s.coverage_map(0, 3), (std::vector<std::uint8_t>{0, 0, 0}));

  // More cells than bytes: one byte per cell, the rest stay empty.
  auto small = set_of({{0, 5}, {9, 10}});
  auto map = small.coverage_map(10, 256);
  ASSERT_EQ(map.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(map[i], (i < 5 || i == 9) ? 255 : 0) << i;
  }

  // Ranges beyond the size are clipped to it.
  EXPECT_EQ(set_of({{50, 500}}).coverage_map(100, 2), (std::vector<std::uint8_t>{0, 255}));
}

}  // namespace
}  // namespace kelp::engine
