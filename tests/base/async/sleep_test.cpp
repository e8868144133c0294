/*
 * Checks both ends of a sleep: it lasts at least as long as asked, and cancelling it raises
 * operation_aborted. Durations are measured on the steady clock around block_on. Cancellation is
 * driven by with_timeout, with note_abort wrapped around the sleep to record the error code on its
 * way out.
 */
#include "base/async/sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only a safety net: a broken sleep fails the test instead of hanging it.
constexpr auto kNet = std::chrono::seconds(20);

TEST(Sleep, EndsNoSoonerThanAskedAndAtOnceForAPastTime) {
  Runtime rt(2);
  const auto start = Clock::now();
  block_on(rt, sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  const auto until = Clock::now() + 30ms;
  block_on(rt, sleep_until(until));
  EXPECT_GE(Clock::now(), until);
  EXPECT_TRUE(block_on(rt, with_timeout(kNet, sleep_until(Clock::now() - 1h))));
}

// Rethrows after recording, so the caller still sees the sleep fail. The flag is held by reference
// and must outlive the coroutine.
awaitable<void> note_abort(awaitable<void> sleep, bool& aborted) {
  try {
    co_await std::move(sleep);
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
}

TEST(Sleep, CancellationEndsItWithOperationAborted) {
  Runtime rt(2);
  // The second round sleeps until the largest time point, which leaves no room for adding anything
  // to the deadline without overflow.
  for (const bool until_never : {false, true}) {
    bool aborted = false;
    auto sleep = until_never ? sleep_until(Clock::time_point::max()) : sleep_for(1h);
    EXPECT_FALSE(block_on(rt, with_timeout(1ms, note_abort(std::move(sleep), aborted))));
    EXPECT_TRUE(aborted) << "until never: " << until_never;
  }
}

}  // namespace
}  // namespace kelp::base
