#include "engine/core/rate_limiter.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A fixed origin far from the clock's epoch so that the 50 ms credit applies.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(RateLimiter, UnlimitedPassesAtOnceAndKeepsNext) {
  RateLimiter limiter(0, t0);
  EXPECT_EQ(limiter.reserve(1'000'000'000, t0), std::nullopt);
  EXPECT_EQ(limiter.next(), t0);
  limiter.set_rate(1000);
  EXPECT_EQ(limiter.reserve(0, t0), std::nullopt);
  EXPECT_EQ(limiter.next(), t0);
}

TEST(RateLimiter, CreditThenQueueing) {
  const auto idle = t0 + 1s;
  RateLimiter limiter(1'000'000, t0);
  // 10 ms worth fits into the 50 ms credit of an idle limiter.
  EXPECT_EQ(limiter.reserve(10'000, idle), std::nullopt);

  RateLimiter other(1'000'000, t0);
  // 100 ms worth starting from now - 50 ms: about 50 ms of waiting.
  EXPECT_EQ(other.reserve(100'000, idle), idle + 50ms);
  // Queued behind the first grant: 150 ms after the first call.
  EXPECT_EQ(other.reserve(100'000, idle), idle + 150ms);

  // A limiter made just now has no credit yet.
  RateLimiter fresh(1'000'000, t0);
  EXPECT_EQ(fresh.reserve(10'000, t0), t0 + 10ms);
}

TEST(RateLimiter, ARefundGivesTheTimeBackButNoMoreThanTheCredit) {
  RateLimiter limiter(1'000'000, t0);
  EXPECT_EQ(limiter.reserve(300'000, t0), t0 + 300ms);
  limiter.refund(100'000, t0);
  EXPECT_EQ(limiter.next(), t0 + 200ms);
  EXPECT_EQ(limiter.reserve(100'000, t0), t0 + 300ms);
  // Dropping more than is still owed leaves only the usual idle credit.
  limiter.refund(10'000'000, t0);
  EXPECT_EQ(limiter.next(), t0 - RateLimiter::kCredit);
  limiter.set_rate(0);
  limiter.refund(100'000, t0);
  EXPECT_EQ(limiter.next(), t0 - RateLimiter::kCredit);
}

TEST(RateLimiter, SharedTasksGetTheRateTogether) {
  RateLimiter limiter(1'000'000, t0);
  // Two tasks alternate 100 kB chunks, each going again as soon as its wait ends.
  Clock::time_point ready[2] = {t0, t0};
  std::uint64_t passed = 0;
  Clock::time_point now = t0;
  while (now < t0 + 10s) {
    int who = ready[0] <= ready[1] ? 0 : 1;
    now = ready[who];
    auto deadline = limiter.reserve(100'000, now);
    ready[who] = deadline.value_or(now);
    passed += 100'000;
  }
  // 10 s at 1 MB/s plus the initial 50 ms credit and one chunk in flight.
  EXPECT_GE(passed, 10'000'000u);
  EXPECT_LE(passed, 10'200'000u);
}

TEST(RateLimiter, RateChangeAppliesToTheNextChunkOnly) {
  const auto idle = t0 + 1s;
  RateLimiter limiter(1'000'000, t0);
  auto first = limiter.reserve(100'000, idle);
  ASSERT_EQ(first, idle + 50ms);
  limiter.set_rate(100'000);
  // The grant already made stands; the next one uses the new rate (1 s per 100 kB).
  EXPECT_EQ(limiter.reserve(100'000, idle), idle + 50ms + 1s);
}

TEST(RateLimiter, LongIdleRestartsFromNowMinusCredit) {
  RateLimiter limiter(1'000'000, t0);
  limiter.reserve(1'000'000, t0);  // next = t0 + 950 ms
  const auto later = t0 + 1h;
  EXPECT_EQ(limiter.reserve(100'000, later), later + 50ms);
}

TEST(RateLimiter, EarlyClockDoesNotUnderflow) {
  const auto origin = Clock::time_point{} + 10ms;
  RateLimiter limiter(1'000'000, origin);
  EXPECT_EQ(limiter.reserve(10'000, origin), origin + 10ms);
}

TEST(RateLimiter, AcquireSleepsOnTheRuntimeTimer) {
  boost::asio::io_context io;
  auto limiter = std::make_shared<RateLimiter>(1'000'000'000);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await limiter->acquire(1'000);
        co_await limiter->acquire(100'000'000);  // 100 ms at this rate
        done = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(Clock::now(), limiter->next());
}

}  // namespace
}  // namespace kelp::engine
