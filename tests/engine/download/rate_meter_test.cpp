#include "engine/download/rate_meter.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(RateMeter, FirstWindowThenSmoothing) {
  RateMeter m(500ms, t0);
  m.add(10'000);
  EXPECT_EQ(m.rate(t0 + 40ms), 0.0);  // too early to tell
  EXPECT_DOUBLE_EQ(m.rate(t0 + 250ms), 40'000.0);
  EXPECT_FALSE(m.primed());
  m.add(90'000);
  EXPECT_DOUBLE_EQ(m.rate(t0 + 500ms), 200'000.0);
  EXPECT_TRUE(m.primed());
  m.add(50'000);
  EXPECT_DOUBLE_EQ(m.rate(t0 + 800ms), 200'000.0);  // window still open: the smoothed rate
  EXPECT_DOUBLE_EQ(m.rate(t0 + 1000ms), 0.7 * 100'000 + 0.3 * 200'000);
  EXPECT_DOUBLE_EQ(m.last(), 100'000.0);
  // A clock that goes backwards counts as no time passed.
  EXPECT_DOUBLE_EQ(m.rate(t0), 130'000.0);
}

}  // namespace
}  // namespace kelp::engine
