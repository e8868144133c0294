#pragma once
// RateLimiter: paces the bytes of every task that shares it to `rate` bytes per
// second (0 = no limit). One global limiter is owned by the manager; one per
// network comes from the LimiterRegistry. Held as std::shared_ptr by everyone
// who uses it.
//
// Thread-safety: any number of tasks on any threads may call acquire() at once.
// The mutex guards only `next_` and is never held across a wait; the rate is a
// plain atomic so that a change applies from the next acquire() on, while waits
// already computed run out unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kelp::engine {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // After an idle spell, at most this much time's worth of bytes passes without waiting.
  static constexpr std::chrono::milliseconds kCredit{50};

  explicit RateLimiter(std::uint64_t rate = 0, Clock::time_point now = Clock::now());

  // The pure step of acquire(): grants n bytes at `now` and returns the moment
  // before which they may not pass, or nothing when they may pass at once.
  std::optional<Clock::time_point> reserve(std::uint64_t n, Clock::time_point now);

  // Gives back n bytes granted earlier and then dropped unused: the next
  // grants move up by their time, but never start before `now` minus the
  // idle credit.
  void refund(std::uint64_t n, Clock::time_point now);

  // Returns when n bytes may pass. Cancellable; a cancelled wait does not give
  // its granted time back.
  boost::asio::awaitable<void> acquire(std::uint64_t n);

  void set_rate(std::uint64_t rate) { rate_.store(rate, std::memory_order_relaxed); }
  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // For tests: the moment at which everything granted so far has passed.
  Clock::time_point next() const;

 private:
  std::atomic<std::uint64_t> rate_;
  mutable std::mutex mutex_;
  Clock::time_point next_;  // guarded by mutex_
};

using SharedLimiter = std::shared_ptr<RateLimiter>;

// The limiter's rate; 0 (no limit) for none.
std::uint64_t rate_of(const SharedLimiter& limiter);
// The lower of two limits that are set; 0 when neither is.
std::uint64_t lower_limit(std::uint64_t a, std::uint64_t b);

}  // namespace kelp::engine
