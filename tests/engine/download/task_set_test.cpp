/*
 * Runs TaskSet inside a coroutine on a Runtime and checks what next() yields: the id of the ended
 * task with its value, no value for an aborted one, a thrown exception passed on, and nothing once
 * the set is empty. The tasks park on a Notify, so the test itself decides the order in which they
 * end.
 */
#include "engine/download/task_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;

// The pointer is taken by value, so the coroutine frame keeps the Notify alive for as long as the
// task waits.
asio::awaitable<int> wait_then(std::shared_ptr<base::Notify> go, int value) {
  co_await go->notified();
  co_return value;
}

asio::awaitable<int> throws() {
  throw std::logic_error("bug");
  // Not reached, but it makes the function a coroutine: the throw happens when the task runs, not
  // while spawn's argument is built.
  co_return 0;
}

TEST(TaskSet, AbortOneAndCollectTheRest) {
  base::Runtime rt(4);
  auto go1 = std::make_shared<base::Notify>();
  auto go3 = std::make_shared<base::Notify>();
  auto never = std::make_shared<base::Notify>();
  auto got = base::block_on(rt, [&]() -> asio::awaitable<std::vector<std::pair<std::uint64_t, std::optional<int>>>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    const auto a = set.spawn(wait_then(go1, 10));
    const auto b = set.spawn(wait_then(never, 20));
    const auto c = set.spawn(wait_then(go3, 30));
    EXPECT_EQ(set.running(), 3u);
    std::vector<std::pair<std::uint64_t, std::optional<int>>> out;
    // One task is ended before each next(), which fixes the order: 2 aborted, 3 notified, then 1.
    set.abort(b);
    auto e = co_await set.next();
    out.emplace_back(e->id, e->value);
    go3->notify_one();
    e = co_await set.next();
    out.emplace_back(e->id, e->value);
    set.abort(c);  // ended already: nothing happens
    go1->notify_one();
    e = co_await set.next();
    out.emplace_back(e->id, e->value);
    EXPECT_FALSE(co_await set.next());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(a, 1u);
    co_return out;
  }());
  using P = std::pair<std::uint64_t, std::optional<int>>;
  EXPECT_EQ(got, (std::vector<P>{P{2, std::nullopt}, P{3, 30}, P{1, 10}}));
}

TEST(TaskSet, AbortAllThenDrain) {
  base::Runtime rt(4);
  auto never = std::make_shared<base::Notify>();
  const int ended = base::block_on(rt, [&]() -> asio::awaitable<int> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) set.spawn(wait_then(never, i));
    set.abort_all();
    int n = 0;
    while (auto e = co_await set.next()) {
      EXPECT_FALSE(e->value);
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(ended, 8);
}

TEST(TaskSet, ABugRethrows) {
  base::Runtime rt(2);
  EXPECT_THROW(base::block_on(rt, []() -> asio::awaitable<void> {
                 TaskSet<int> set(co_await asio::this_coro::executor);
                 set.spawn(throws());
                 co_await set.next();
               }()),
               std::logic_error);
}

}  // namespace
}  // namespace kelp::engine
