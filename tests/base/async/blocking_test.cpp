/*
 * Checks that run_blocking runs its callable off the runtime's threads, resumes the awaiting
 * coroutine on that coroutine's own executor, and hands back the result or the exception.
 */
#include "base/async/blocking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(1);
  // With a single runtime thread, this id can be compared with the one seen in the separate
  // block_on below.
  auto caller = block_on(rt, []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto [pool, after] = block_on(rt, []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto on_pool = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{on_pool, std::this_thread::get_id()};
  }());
  EXPECT_NE(pool, caller);
  EXPECT_EQ(after, caller);

  // On a strand of a multi-threaded runtime, the caller comes back onto that strand.
  Runtime many(4);
  auto strand = boost::asio::make_strand(many.executor());
  auto on_strand = boost::asio::co_spawn(
      strand,
      [strand]() -> awaitable<bool> {
        // Any of the four threads may resume the coroutine, so the strand is asked rather than a
        // thread id compared.
        co_await run_blocking([] {});
        co_return strand.running_in_this_thread();
      },
      boost::asio::use_future);
  EXPECT_TRUE(on_strand.get());
}

TEST(RunBlocking, ValuesMoveAndExceptionsPropagate) {
  Runtime rt(2);
  // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way out.
  auto p = block_on(rt, run_blocking([] { return std::make_unique<int>(42); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 42);
  EXPECT_THROW(block_on(rt, run_blocking([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);
}

}  // namespace
}  // namespace kelp::base
