#include "engine/download/sleep_detector.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;

TEST(SleepDetector, OnlySuspendedTimeCounts) {
  SleepDetector d(10s);
  EXPECT_FALSE(d.slept(10s));  // a late tick leaves suspended time alone
  EXPECT_FALSE(d.slept(14s));
  EXPECT_FALSE(d.slept(18s));  // small suspensions never add up
  EXPECT_TRUE(d.slept(78s));   // a minute asleep
  EXPECT_FALSE(d.slept(78s));

  const auto a = suspended_time();
  const auto b = suspended_time();
  EXPECT_GE(a.count(), 0);
  EXPECT_LT(b - a, 1s);
}

}  // namespace
}  // namespace kelp::engine
