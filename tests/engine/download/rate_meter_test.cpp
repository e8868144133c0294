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

// A connection's meter over a request that waited 3 s for its answer: the
// wait is no transfer, so the rate is the answer's, fresh or smoothed.
TEST(RateMeter, ARestartLeavesTheWaitOut) {
  RateMeter fresh(500ms, t0);
  fresh.restart(t0 + 3s);
  fresh.add(25'000);
  EXPECT_DOUBLE_EQ(fresh.rate(t0 + 3s + 250ms), 100'000.0);

  RateMeter primed(500ms, t0);
  primed.add(100'000);
  EXPECT_DOUBLE_EQ(primed.rate(t0 + 500ms), 200'000.0);
  primed.restart(t0 + 3500ms);
  EXPECT_DOUBLE_EQ(primed.rate(t0 + 3600ms), 200'000.0) << "the smoothed rate until a window closes";
  primed.add(100'000);
  EXPECT_DOUBLE_EQ(primed.rate(t0 + 4000ms), 0.7 * 200'000 + 0.3 * 200'000);
}

}  // namespace
}  // namespace kelp::engine
