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
        co_await run_blocking([] {});
        co_return strand.running_in_this_thread();
      },
      boost::asio::use_future);
  EXPECT_TRUE(on_strand.get());
}

TEST(RunBlocking, ValuesMoveAndExceptionsPropagate) {
  Runtime rt(2);
  auto p = block_on(rt, run_blocking([] { return std::make_unique<int>(42); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 42);
  EXPECT_THROW(block_on(rt, run_blocking([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);
}

// A caller that stops waiting does not wait for a detached call that has
// started (a name look-up on a silent server): it goes on at once, and the
// call's value is dropped when it ends.
TEST(RunBlockingDetached, ACancelledCallerDoesNotWaitForTheCall) {
  Runtime rt(1);
  auto release = std::make_shared<std::promise<void>>();
  auto running = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = running->get_future();
  auto finished = ended->get_future();
  auto stuck = [released, running, ended] {
    running->set_value();
    released.wait();
    ended->set_value();
    return std::make_unique<int>(7);
  };
  const bool in_time = block_on(rt, [&]() -> awaitable<bool> {
    auto waited = co_await with_timeout(std::chrono::milliseconds(100), run_blocking_detached(std::move(stuck)));
    co_return waited.has_value();
  }());
  EXPECT_FALSE(in_time);
  started.wait();  // the call had started: it was not skipped from the queue
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release->set_value();
  finished.wait();

  // Uncancelled, it is run_blocking: values move and exceptions propagate.
  auto p = block_on(rt, run_blocking_detached([] { return std::make_unique<int>(42); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 42);
  EXPECT_THROW(block_on(rt, run_blocking_detached([]() -> int { throw std::runtime_error("dns"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace kelp::base
