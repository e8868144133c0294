#include "base/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;

// Only a safety net: a broken primitive fails the test instead of hanging it.
constexpr auto kNet = std::chrono::seconds(20);

awaitable<int> wait_then_return(Notify& go, int value) {
  co_await go.notified();
  co_return value;
}

// Waits until released or cancelled; counts the cancellations it sees.
awaitable<void> wait_forever(Notify& never, std::atomic<int>& aborted, Notify& ended) {
  try {
    co_await never.notified();
  } catch (const boost::system::system_error&) {
    ++aborted;
    ended.notify_one();
    throw;
  }
}

TEST(TaskGroup, NextGivesCompletionsInCompletionOrder) {
  Runtime rt(4);
  std::vector<Notify> go(3);
  auto order = block_on(rt, [&]() -> awaitable<std::vector<int>> {
    TaskGroup<int> g(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) g.spawn(wait_then_return(go[i], i));
    EXPECT_EQ(g.size(), 3u);
    std::vector<int> got;
    for (int i : {2, 0, 1}) {
      go[i].notify_one();
      auto r = co_await with_timeout(kNet, g.next());
      if (!r || !*r) co_return got;
      got.push_back(**r);
    }
    EXPECT_EQ(g.size(), 0u);
    EXPECT_EQ(co_await g.next(), std::nullopt);
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

awaitable<bool> runs_on(boost::asio::any_io_executor ex) {
  auto here = co_await boost::asio::this_coro::executor;
  co_return &boost::asio::query(here, boost::asio::execution::context) ==
      &boost::asio::query(ex, boost::asio::execution::context);
}

awaitable<bool> wait_forever_then(Notify& never, std::atomic<int>& aborted, Notify& ended) {
  co_await wait_forever(never, aborted, ended);
  co_return false;
}

// A task spawned on a lane runs there; its end and its abort come through the group as usual.
TEST(TaskGroup, SpawnOnRunsTheTaskOnTheGivenContext) {
  Runtime rt(1, 1);
  Notify never;
  std::atomic<int> aborted{0};
  Notify ended;
  auto got = block_on(rt, [&]() -> awaitable<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto lane = next_lane(ex);
    TaskGroup<bool> g(ex);
    g.spawn_on(lane, runs_on(lane));
    const auto waiting = g.spawn_on(lane, wait_forever_then(never, aborted, ended));
    std::vector<bool> out;
    auto first = co_await with_timeout(kNet, g.next());
    out.push_back(first && *first && **first);
    g.abort(waiting);
    auto second = co_await with_timeout(kNet, g.next_ended());
    out.push_back(second && *second && (*second)->id == waiting && !(*second)->value);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<bool>{true, true}));
  EXPECT_EQ(aborted.load(), 1);
}

TEST(TaskGroup, AbortAllCancelsEveryTaskAndLeavesThemOut) {
  Runtime rt(4);
  Notify never;
  Notify ended;
  std::atomic<int> aborted{0};
  auto done = block_on(rt, [&]() -> awaitable<bool> {
    TaskGroup<void> g(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) g.spawn(wait_forever(never, aborted, ended));
    g.abort_all();
    // Aborted tasks are not reported: the group just runs empty.
    auto r = co_await with_timeout(kNet, g.next());
    co_return r.has_value() && !*r && g.size() == 0;
  }());
  EXPECT_TRUE(done);
  EXPECT_EQ(aborted.load(), 3);
  EXPECT_EQ(never.waiter_count(), 0u);
}

TEST(TaskGroup, DestructionAbortsWhatStillRuns) {
  // The tasks outlive the group and may still be signalling `ended` when the test's
  // coroutine returns: what they use must outlive the runtime's threads.
  Notify never;
  Notify ended;
  std::atomic<int> aborted{0};
  Runtime rt(4);
  auto all_ended = block_on(rt, [&]() -> awaitable<bool> {
    {
      TaskGroup<void> g(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 3; ++i) g.spawn(wait_forever(never, aborted, ended));
    }
    while (aborted.load() < 3) {
      if (!co_await with_timeout(kNet, ended.notified())) co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(all_ended);
  EXPECT_EQ(never.waiter_count(), 0u);
}

// A task its group left aborted may itself be waiting on a group of its own, a wait that
// no context owns: had the runtime gone before that task ended, its frame and all it
// holds would never be freed. The runtime waits for such tasks instead. Here the abort
// is held up behind a busy handler on the task's lane while the runtime goes.
TEST(TaskGroup, TheRuntimeWaitsForTasksAGroupLeftAbortedBehindIt) {
  auto held = std::make_shared<int>(0);
  Notify waiting;
  {
    Runtime rt(2, 1);
    const auto lane = next_lane(rt.executor());
    auto inner_task = [](std::shared_ptr<int> held) -> awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    auto outer_task = [&](std::shared_ptr<int> held) -> awaitable<void> {
      TaskGroup<void> inner(co_await boost::asio::this_coro::executor);
      inner.spawn(inner_task(held));
      waiting.notify_one();
      co_await inner.next();
    };
    block_on(rt, [&]() -> awaitable<void> {
      TaskGroup<void> outer(lane);
      outer.spawn(outer_task(held));
      co_await waiting.notified();
      boost::asio::post(lane, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    }());
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(TaskGroup, AbortOneAndCollectEveryEndWithItsId) {
  Notify go1;
  Notify go3;
  Notify never;
  Runtime rt(4);
  using Seen = std::pair<std::uint64_t, std::optional<int>>;
  auto got = block_on(rt, [&]() -> awaitable<std::vector<Seen>> {
    TaskGroup<int> g(co_await boost::asio::this_coro::executor);
    const auto a = g.spawn(wait_then_return(go1, 10));
    const auto b = g.spawn(wait_then_return(never, 20));
    const auto c = g.spawn(wait_then_return(go3, 30));
    EXPECT_EQ(g.running(), 3u);
    std::vector<Seen> out;
    g.abort(b);
    auto e = co_await with_timeout(kNet, g.next_ended());
    if (!e || !*e) co_return out;
    out.emplace_back((*e)->id, (*e)->value);
    go3.notify_one();
    e = co_await with_timeout(kNet, g.next_ended());
    if (!e || !*e) co_return out;
    out.emplace_back((*e)->id, (*e)->value);
    g.abort(c);  // ended already: nothing happens
    go1.notify_one();
    // wait() takes nothing: the end is still there for try_next_ended().
    if (!co_await with_timeout(kNet, g.wait())) co_return out;
    EXPECT_EQ(g.size(), 1u);
    auto last = g.try_next_ended();
    if (!last) co_return out;
    out.emplace_back(last->id, last->value);
    EXPECT_FALSE(g.try_next_ended());
    EXPECT_FALSE(co_await g.next_ended());
    co_await g.wait();  // nothing runs: at once
    EXPECT_EQ(g.size(), 0u);
    EXPECT_EQ(a, 1u);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<Seen>{Seen{2, std::nullopt}, Seen{3, 30}, Seen{1, 10}}));
}

TEST(TaskGroup, AbortAllThenDrainEveryEnd) {
  Notify never;
  Runtime rt(4);
  const int ended = block_on(rt, [&]() -> awaitable<int> {
    TaskGroup<int> g(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) g.spawn(wait_then_return(never, i));
    g.abort_all();
    int n = 0;
    while (auto e = co_await g.next_ended()) {
      EXPECT_FALSE(e->value);
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(ended, 8);
}

TEST(TaskGroup, TaskExceptionComesOutOfNext) {
  Runtime rt(2);
  auto caught = block_on(rt, [&]() -> awaitable<bool> {
    TaskGroup<int> g(co_await boost::asio::this_coro::executor);
    g.spawn([]() -> awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    try {
      (void)co_await g.next();
    } catch (const std::runtime_error&) {
      co_return g.size() == 0;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

// operation_aborted that no abort asked for is a fault like any other, whichever way the
// ends are taken.
TEST(TaskGroup, AnUnaskedAbortIsAFault) {
  Runtime rt(2);
  for (const bool with_ids : {false, true}) {
    auto caught = block_on(rt, [&]() -> awaitable<bool> {
      TaskGroup<int> g(co_await boost::asio::this_coro::executor);
      g.spawn([]() -> awaitable<int> {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return 0;
      }());
      try {
        if (with_ids) {
          (void)co_await g.next_ended();
        } else {
          (void)co_await g.next();
        }
      } catch (const boost::system::system_error& e) {
        co_return e.code() == boost::asio::error::operation_aborted;
      }
      co_return false;
    }());
    EXPECT_TRUE(caught) << "with ids: " << with_ids;
  }
}

}  // namespace
}  // namespace kelp::base
