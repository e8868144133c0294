#include "engine/download/recent_rate.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(RecentRate, TheRateOverTheLastSpanOfReadings) {
  RecentRate r(2s, t0);
  EXPECT_EQ(r.rate(), 0.0);  // no time has passed
  r.read(t0 + 500ms, 50'000);
  EXPECT_DOUBLE_EQ(r.rate(), 100'000.0);  // shorter than the span: since the start
  r.read(t0 + 2s, 200'000);
  EXPECT_DOUBLE_EQ(r.rate(), 100'000.0);
  // From now on the base is the last reading at least 2 s back: t0 + 500 ms,
  // then t0 + 2 s.
  r.read(t0 + 2500ms, 450'000);
  EXPECT_DOUBLE_EQ(r.rate(), 200'000.0);
  r.read(t0 + 4s, 450'000);
  EXPECT_DOUBLE_EQ(r.rate(), 125'000.0);
  r.read(t0 + 4500ms, 450'000);
  EXPECT_DOUBLE_EQ(r.rate(), 0.0);
}

TEST(RecentRate, BytesGivenBackAndAClockGoingBackNeverGiveANegativeRate) {
  RecentRate r(2s, t0, 1'000);
  r.read(t0 + 1s, 600);  // a steal took back bytes counted before
  EXPECT_EQ(r.rate(), 0.0);
  r.read(t0 + 500ms, 2'000);  // counts as read at t0 + 1 s
  EXPECT_DOUBLE_EQ(r.rate(), 1'000.0);
}

}  // namespace
}  // namespace kelp::engine
