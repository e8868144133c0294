#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::base {
namespace {

using boost::asio::awaitable;

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(block_on(rt,
                        []() -> awaitable<void> {
                          throw std::logic_error("bug");
                          co_return;
                        }()),
               std::logic_error);
}

namespace asio = boost::asio;

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, LanesAreHandedOutInTurnAndRunOnTheirOwnThreads) {
  Runtime rt(1, 3);
  std::set<const asio::execution_context*> lanes;
  std::vector<const asio::execution_context*> order;
  for (int i = 0; i < 6; ++i) {
    // A strand of the shared context finds the lanes as well as the plain executor does.
    auto lane = i % 2 == 0 ? next_lane(rt.executor()) : next_lane(asio::make_strand(rt.executor()));
    EXPECT_NE(context_of(lane), &rt.context());
    lanes.insert(context_of(lane));
    order.push_back(context_of(lane));
    auto where = block_on(
        rt, asio::co_spawn(lane, []() -> awaitable<std::string> { co_return thread_name(); }, asio::use_awaitable));
    EXPECT_EQ(where, "kelp-lane");
  }
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(order[0], order[3]);
  EXPECT_EQ(order[1], order[4]);
  EXPECT_EQ(block_on(rt, []() -> awaitable<std::string> { co_return thread_name(); }()), "kelp-runtime");
}

TEST(Runtime, WithoutLanesTheExecutorItselfIsTheLane) {
  Runtime none(1, 0);
  EXPECT_EQ(context_of(next_lane(none.executor())), &none.context());
  asio::io_context bare;
  EXPECT_EQ(context_of(next_lane(bare.get_executor())), &bare);
}

// Tasks left waiting on both kinds of context when the runtime goes: the shared
// context's handler holds a lane's strand and timer, which must still be there when
// that handler is destroyed. The runtime ends without resuming them and destroys both,
// so that what they hold is let go.
TEST(Runtime, EndsWithTasksStillWaitingOnTheSharedContextAndOnLanes) {
  std::atomic<int> resumed{0};
  // Each task's frame holds a copy.
  auto held = std::make_shared<int>(0);
  {
    Runtime rt(2, 2);
    auto lane = next_lane(rt.executor());
    asio::co_spawn(
        rt.executor(),
        [lane, held, &resumed]() -> awaitable<void> {
          auto strand = asio::make_strand(lane);
          asio::steady_timer on_lane(strand, std::chrono::hours(1));
          co_await on_lane.async_wait(asio::use_awaitable);
          ++resumed;
        },
        asio::detached);
    asio::co_spawn(
        lane,
        [held, &resumed]() -> awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
          ++resumed;
        },
        asio::detached);
    // Started or not by now, each is a handler left on its context.
    block_on(rt, asio::co_spawn(lane, []() -> awaitable<void> { co_return; }, asio::use_awaitable));
    block_on(rt, []() -> awaitable<void> { co_return; }());
    EXPECT_EQ(held.use_count(), 3);
  }
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace kelp::base
