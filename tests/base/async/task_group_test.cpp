#include "base/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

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

}  // namespace
}  // namespace kelp::base
