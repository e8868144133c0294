/*
 * Paces bytes on a shared timeline: next_ marks where the granted bytes end, and each grant moves
 * it on by n / rate seconds. acquire takes its slot through reserve, then sleeps until that
 * deadline without the lock, so concurrent callers queue up behind one another.
 */
#include "engine/core/rate_limiter.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::engine {

RateLimiter::RateLimiter(std::uint64_t rate, Clock::time_point now) : rate_(rate), next_(now) {}

namespace {

RateLimiter::Clock::duration time_of(std::uint64_t n, std::uint64_t rate) {
  return std::chrono::duration_cast<RateLimiter::Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
}

RateLimiter::Clock::time_point earliest_at(RateLimiter::Clock::time_point now) {
  // Close to the clock's epoch the credit is left out, which keeps the result from falling before
  // the epoch.
  return now.time_since_epoch() >= RateLimiter::kCredit ? now - RateLimiter::kCredit : now;
}

}  // namespace

std::optional<RateLimiter::Clock::time_point> RateLimiter::reserve(std::uint64_t n, Clock::time_point now) {
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (n == 0 || rate == 0) return std::nullopt;
  const auto delay = time_of(n, rate);
  Clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    // At 1000 bytes per second after a long idle spell, 100 bytes start 50 ms back and wait 50 ms,
    // while 40 bytes pass at once.
    next_ = std::max(next_, earliest_at(now)) + delay;
    deadline = next_;
  }
  if (now < deadline) return deadline;
  return std::nullopt;
}

void RateLimiter::refund(std::uint64_t n, Clock::time_point now) {
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (n == 0 || rate == 0) return;
  const auto delay = time_of(n, rate);
  std::lock_guard lock(mutex_);
  next_ = std::max(next_ - delay, earliest_at(now));
}

boost::asio::awaitable<void> RateLimiter::acquire(std::uint64_t n) {
  const auto deadline = reserve(n, Clock::now());
  if (!deadline) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
  // as_tuple delivers a cancelled wait as an error code, ignored here, instead of an exception.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

RateLimiter::Clock::time_point RateLimiter::next() const {
  std::lock_guard lock(mutex_);
  return next_;
}

std::uint64_t rate_of(const SharedLimiter& limiter) { return limiter ? limiter->rate() : 0; }

std::uint64_t lower_limit(std::uint64_t a, std::uint64_t b) {
  // Zero means no limit, so a plain minimum would lose the set one: 0 and 500 give 500.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace kelp::engine
