#include "engine/download/tuner.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(Tuner, InitialValues) {
  struct Case {
    std::uint64_t max, initial;
    bool single;
    std::uint64_t want_max, want_target;
  };
  // A tuner that would start at its most, 8 or fewer, starts at half of it
  // (rounded up), so that its first step can show what more connections
  // bring; one of more starts with all of them.
  for (const Case& c :
       {Case{16, 8, false, 16, 8}, Case{0, 0, false, 1, 1}, Case{4, 8, false, 4, 2}, Case{5, 5, false, 5, 3},
        Case{2, 2, false, 2, 1}, Case{8, 8, false, 8, 4}, Case{9, 9, false, 9, 9}, Case{16, 16, false, 16, 16},
        Case{32, 16, false, 32, 16}, Case{32, 8, true, 1, 1}}) {
    Tuner t(t0, c.max, c.initial, c.single);
    EXPECT_EQ(t.max_connections, c.want_max);
    EXPECT_EQ(t.target, c.want_target);
    EXPECT_EQ(t.previous_target, c.want_target);
    EXPECT_EQ(t.ceiling, c.want_max);
    EXPECT_EQ(t.backoff, 1s);
  }
}

TEST(Tuner, NothingButCeilingRecoveryBelowTheEffectiveTarget) {
  Tuner t(t0, 16, 4);
  t.back_off(t0, 4, false);  // ceiling 3, target 3
  ASSERT_EQ(t.ceiling, 3u);
  const Tuner before = t;
  t.observe(t0 + 2s, 1e6, 1e6, 1, false);
  EXPECT_EQ(t.ceiling, 4u);
  EXPECT_EQ(t.target, 4u);  // target sat at the ceiling, so it rose with it
  EXPECT_TRUE(t.ceiling_raised);
  EXPECT_EQ(t.backoff_since, t0 + 2s);
  EXPECT_EQ(t.single_rate, before.single_rate);
  EXPECT_EQ(t.last_rate, before.last_rate);
  EXPECT_EQ(t.last_change, before.last_change);
}

TEST(Tuner, FirstGrowthWaitsForTwoAgreeingWindows) {
  Tuner t(t0, 16, 2);
  t.observe(t0 + 300ms, 1'000'000, 1'000'000, 2, false);
  EXPECT_EQ(t.target, 2u);  // one window alone proves nothing
  t.observe(t0 + 600ms, 1'040'000, 1'050'000, 2, false);
  EXPECT_EQ(t.target, 4u);
  EXPECT_EQ(t.previous_target, 2u);
  EXPECT_DOUBLE_EQ(t.best_rate, 1'050'000);
  EXPECT_EQ(t.grows, 0u);
  EXPECT_EQ(t.last_change, t0 + 600ms);

  Tuner ramp(t0, 16, 2);
  ramp.observe(t0 + 300ms, 1'000'000, 1'000'000, 2, false);
  ramp.observe(t0 + 600ms, 1'200'000, 1'200'000, 2, false);
  EXPECT_EQ(ramp.target, 2u);
  EXPECT_EQ(ramp.best_rate, 0.0);

  Tuner early(t0, 16, 2);
  early.observe(t0 + 100ms, 1'000'000, 1'000'000, 2, false);
  EXPECT_EQ(early.single_rate, 0.0);  // under 0.25 s since the start: not even recorded
}

TEST(Tuner, JumpWithinTheFirstSecondQuadruples) {
  struct Case {
    std::uint64_t max;
    std::uint64_t want;
  };
  for (const Case& c : {Case{64, 16}, Case{10, 10}}) {
    Tuner t(t0, c.max, 4);
    t.best_rate = 1'000'000;
    t.observe(t0 + 500ms, 1'700'000, 1'700'000, 4, false);
    EXPECT_EQ(t.target, c.want);
    EXPECT_TRUE(t.jumped);
    EXPECT_EQ(t.grows, 1u);
    EXPECT_DOUBLE_EQ(t.best_rate, 1'700'000);
  }
  Tuner slow(t0, 64, 4);
  slow.best_rate = 1'000'000;
  slow.observe(t0 + 500ms, 1'500'000, 1'500'000, 4, false);
  EXPECT_EQ(slow.target, 4u);  // under 1.6x: wait for the full second
}

TEST(Tuner, AfterAStepHoldOrProbe) {
  auto stepped = [] {
    Tuner t(t0, 64, 8);
    t.previous_target = 4;
    t.best_rate = 1'000'000;
    t.last_rate = 1'000'000;
    return t;
  };
  Tuner flat = stepped();
  flat.observe(t0 + 1s, 1'020'000, 1'020'000, 8, false);
  EXPECT_EQ(flat.target, 4u);
  EXPECT_TRUE(flat.holding);

  Tuner rising = stepped();
  Clock::time_point now = t0;
  for (int i = 0; i < 3; ++i) {
    now += 1s;
    rising.last_rate = 1'000'000;
    rising.observe(now, 1'050'000, 0, 8, false);
    EXPECT_EQ(rising.probes, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(rising.target, 8u);
    EXPECT_FALSE(rising.holding);
  }
  now += 1s;
  rising.last_rate = 1'000'000;
  rising.observe(now, 1'050'000, 0, 8, false);  // still better, but out of probes
  EXPECT_EQ(rising.target, 4u);
  EXPECT_TRUE(rising.holding);

  Tuner paid = stepped();
  paid.observe(t0 + 1s, 1'200'000, 0, 8, false);
  EXPECT_EQ(paid.target, 16u);
  EXPECT_FALSE(paid.jumped);
  EXPECT_EQ(paid.grows, 1u);
}

TEST(Tuner, HoldEndsAfterThirtySecondsWithADoubling) {
  Tuner t(t0, 64, 4);
  t.best_rate = 1e6;
  t.holding = true;
  t.observe(t0 + 29s, 2e6, 2e6, 4, false);
  EXPECT_EQ(t.target, 4u);
  t.observe(t0 + 30s, 2e6, 2e6, 4, false);
  EXPECT_EQ(t.target, 8u);
  EXPECT_FALSE(t.holding);
  EXPECT_DOUBLE_EQ(t.best_rate, 2e6);
}

TEST(Tuner, AtTheLimitItHoldsForGood) {
  Tuner t(t0, 4, 4);
  t.target = t.previous_target = 4;
  t.best_rate = 1e6;
  t.last_rate = 1e6;
  t.observe(t0 + 1s, 2e6, 2e6, 4, false);  // pays off, but there is no room
  EXPECT_EQ(t.target, 4u);
  EXPECT_TRUE(t.holding);
  for (int i = 2; i < 200; ++i) t.observe(t0 + std::chrono::seconds(i), 5e6, 5e6, 4, false);
  EXPECT_EQ(t.target, 4u);
  EXPECT_EQ(t.previous_target, 4u);
  t.brake_for_disk(t0 + 200s);
  EXPECT_EQ(t.target, 2u);
  EXPECT_EQ(t.disk_limited_at, t0 + 200s);
  t.observe(t0 + 230s, 5e6, 5e6, 2, false);  // lowered: the long hold may probe again
  EXPECT_EQ(t.target, 4u);
}

// Eight connections allowed and eight asked for at the start: the route runs
// four first, and a server capping each connection shows in the step to
// eight, which doubles the rate.
TEST(Tuner, StartingAtItsMostItStillShowsAServerCapOnEachConnection) {
  Tuner t(t0, 8, 8);
  EXPECT_EQ(t.allowed(), 4u);
  t.observe(t0 + 250ms, 240'000, 240'000, 4, false);
  t.observe(t0 + 500ms, 240'000, 245'000, 4, false);
  EXPECT_EQ(t.allowed(), 8u);
  EXPECT_EQ(t.grows, 0u);  // the first step is taken on trust
  t.observe(t0 + 1s, 480'000, 490'000, 8, false);
  EXPECT_TRUE(t.jumped);
  EXPECT_EQ(t.allowed(), 8u);
  EXPECT_TRUE(t.holding);
}

TEST(Tuner, BackOffSetsTheCeiling) {
  struct Case {
    std::uint64_t in_use, target, previous, want_ceiling, want_target, want_previous;
  };
  for (const Case& c : {Case{5, 8, 6, 4, 4, 4}, Case{5, 2, 1, 4, 2, 1}, Case{1, 8, 4, 1, 1, 1}, Case{0, 8, 4, 1, 1, 1},
                        Case{40, 8, 4, 16, 8, 4}}) {
    Tuner t(t0, 16, 8);
    t.target = c.target;
    t.previous_target = c.previous;
    t.back_off(t0 + 1s, c.in_use, false);
    EXPECT_EQ(t.ceiling, c.want_ceiling) << c.in_use;
    EXPECT_EQ(t.target, c.want_target);
    EXPECT_EQ(t.previous_target, c.want_previous);
    EXPECT_TRUE(t.holding);
    EXPECT_EQ(t.backoff_since, t0 + 1s);
  }
}

TEST(Tuner, BackOffPeriods) {
  Tuner t(t0, 16, 8);
  t.back_off(t0, 8, true);
  EXPECT_EQ(t.backoff, 15s);
  t.back_off(t0, 8, true);  // no raise in between
  EXPECT_EQ(t.backoff, 15s);

  t.observe(t0 + 15s, 0, 0, 0, false);  // raise
  ASSERT_TRUE(t.ceiling_raised);
  t.back_off(t0 + 15s, 8, true);
  EXPECT_EQ(t.backoff, 30s);
  t.observe(t0 + 45s, 0, 0, 0, false);
  t.back_off(t0 + 45s, 8, true);
  EXPECT_EQ(t.backoff, 60s);
  t.observe(t0 + 105s, 0, 0, 0, false);
  t.back_off(t0 + 105s, 8, true);
  EXPECT_EQ(t.backoff, 60s);

  // After a raise, a plain refusal doubles from the short base.
  Tuner p(t0, 16, 8);
  p.back_off(t0, 8, false);
  EXPECT_EQ(p.backoff, 1s);
  p.observe(t0 + 1s, 0, 0, 0, false);
  p.back_off(t0 + 1s, 8, false);
  EXPECT_EQ(p.backoff, 2s);

  // Two raises in a row without a refusal reset the period to 1 s.
  Tuner r(t0, 16, 8);
  r.back_off(t0, 3, true);  // ceiling 2
  r.observe(t0 + 15s, 0, 0, 0, false);
  EXPECT_EQ(r.ceiling, 3u);
  r.observe(t0 + 30s, 0, 0, 0, false);
  EXPECT_EQ(r.ceiling, 4u);
  EXPECT_EQ(r.backoff, 1s);
  r.observe(t0 + 31s, 0, 0, 0, false);
  EXPECT_EQ(r.ceiling, 5u);
}

}  // namespace
}  // namespace kelp::engine
