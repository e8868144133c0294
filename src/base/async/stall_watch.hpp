#pragma once
// StallWatch: one deadline for a run of waits. An operation that waits many
// times in a row (the reads of a body, say) marks where each wait begins and
// ends; the watch fires once a single wait has lasted longer than its limit,
// and the operation is then cancelled (terminal). Time spent between marked
// waits (writing to disk, waiting for a speed limit) does not count.
//
// One timer serves the whole run and wakes at most once per limit, where a
// timer and a parallel group around every wait would cost more than a fast
// read itself. `begin`/`end` may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/timeout.hpp"

namespace kelp::base {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(Clock::duration limit) : limit_(limit) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void begin(Clock::time_point now = Clock::now()) {
    since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void end() { since_.store(kNone, std::memory_order_relaxed); }

  // Runs `op` under the watch: its value, or nullopt when one of its marked
  // waits outlasted the limit (`op` is then cancelled and its end awaited).
  // An exception from `op` is rethrown at once. Cancelling the caller cancels
  // `op` and the watch, and run() ends as `op` does: operation_aborted
  // rethrown, or the value of an operation that answers cancellation with one.
  template <class T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    end();
    auto guarded = detail::capture(std::move(op));
    auto r = co_await (std::move(guarded) || expired());
    if (r.index() == 1) co_return std::nullopt;
    auto& c = std::get<0>(r);
    if (c.error) std::rethrow_exception(c.error);
    co_return std::move(*c.value);
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::min();

  // Completes when the wait in progress began a limit ago or earlier. Sleeps
  // until the earliest moment that can be true and looks again.
  boost::asio::awaitable<void> expired() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      const Clock::rep since = since_.load(std::memory_order_relaxed);
      const auto now = Clock::now();
      auto wake = now + limit_;
      if (since != kNone) {
        const Clock::time_point began{Clock::duration(since)};
        if (now - began >= limit_) co_return;
        wake = began + limit_;
      }
      timer.expires_at(wake);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

  Clock::duration limit_;
  std::atomic<Clock::rep> since_{kNone};
};

}  // namespace kelp::base
