/*
 * Covers how StallWatch limits an operation: begin() and end() mark the waits that count, and
 * run() drives the operation. A marked wait that passes the limit is cancelled and run() gives
 * nullopt; otherwise the operation's value or exception comes out. Notify supplies waits that
 * either never end or end at once.
 */
#include "base/async/stall_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(StallWatch, AWaitThatNeverEndsIsCancelledAtTheLimit) {
  Runtime rt(2);
  StallWatch watch(10ms);
  Notify never;
  bool cancelled = false;
  auto op = [&]() -> awaitable<int> {
    // No end() follows, so the wait stays marked until the 10ms limit cancels it.
    watch.begin();
    try {
      co_await never.notified();
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
    co_return 1;
  };
  EXPECT_EQ(block_on(rt, watch.run(op())), std::nullopt);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(never.waiter_count(), 0u);
}

// Only the marked waits count: the run lasts far longer than the limit, but
// every marked wait ends at once, and the unmarked sleeps do not count.
TEST(StallWatch, TimeBetweenMarkedWaitsDoesNotCount) {
  Runtime rt(2);
  StallWatch watch(1s);
  Notify ready;
  auto op = [&]() -> awaitable<int> {
    int done = 0;
    for (int i = 0; i < 5; ++i) {
      // The permit is stored before the wait begins, so the marked stretch is nearly empty. Five
      // unmarked sleeps of 300ms add up to 1.5s against a limit of 1s, so counting them together
      // would cancel the run before it returned 5.
      ready.notify_one();
      watch.begin();
      co_await ready.notified();
      watch.end();
      ++done;
      co_await sleep_for(300ms);
    }
    co_return done;
  };
  EXPECT_EQ(block_on(rt, watch.run(op())), 5);
}

TEST(StallWatch, AFailureComesOutAtOnce) {
  Runtime rt(2);
  // With an hour as the limit, a run() that held the exception back until then would stall the
  // test.
  StallWatch watch(1h);
  auto failing = []() -> awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(block_on(rt, watch.run(failing())), std::runtime_error);
}

}  // namespace
}  // namespace kelp::base
