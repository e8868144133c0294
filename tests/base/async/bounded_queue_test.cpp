#include "base/async/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"

namespace kelp::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// One runtime thread: handlers run in the order they were posted, so a coroutine spawned
// before a block_on() has reached its first suspension when the block_on() body runs.
awaitable<std::size_t> waiters_of(const auto& q) { co_return q.waiter_count(); }

TEST(BoundedQueue, PushWaitsWhileFullAndResumesOnPop) {
  Runtime rt(1);
  BoundedQueue<std::string> q(2);
  Notify other;
  block_on(rt, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await q.push("a"));
    EXPECT_TRUE(co_await q.push("b"));
    // Full: the push suspends, so the other side wins, and the loser leaves no waiter.
    other.notify_one();
    auto r = co_await (q.push("dropped") || other.notified());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(q.waiter_count(), 0u);
    EXPECT_EQ(q.size(), 2u);
  }());
  // A pusher suspended on the runtime is resumed by a pop on this plain thread.
  auto pushed = boost::asio::co_spawn(rt.executor(), q.push("c"), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(q)), 1u);
  EXPECT_EQ(q.pop(), "a");
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.pop(), "c");
}

TEST(BoundedQueue, PushWithRoomKeepsTheThread) {
  bool ran = false;
  Runtime rt(1);
  BoundedQueue<int> q(1);
  block_on(rt, [&]() -> awaitable<void> {
    boost::asio::post(co_await boost::asio::this_coro::executor, [&] { ran = true; });
    EXPECT_TRUE(co_await q.push(1));
    // Had the push gone through the executor, the handler posted first would have run.
    EXPECT_FALSE(ran);
  }());
  EXPECT_EQ(q.pop(), 1);
}

TEST(BoundedQueue, CloseFailsPushersAndEndsPopAfterTheDrain) {
  Runtime rt(1);
  BoundedQueue<int> q(2);
  EXPECT_TRUE(block_on(rt, q.push(1)));
  EXPECT_TRUE(block_on(rt, q.push(2)));
  auto blocked = boost::asio::co_spawn(rt.executor(), q.push(3), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(q)), 1u);
  // A pop on a thread that waits while the queue is empty is ended by close too.
  BoundedQueue<int> empty(1);
  auto waiting_pop = std::async(std::launch::async, [&] { return empty.pop(); });
  q.close();
  empty.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(waiting_pop.get(), std::nullopt);
  EXPECT_FALSE(block_on(rt, q.push(4)));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// Woken by a pop and cancelled before it resumes: the room it was given goes on to the next
// pusher.
TEST(BoundedQueue, RoomMadeForACancelledPushIsPassedOn) {
  Runtime rt(1);
  BoundedQueue<int> q(1);
  EXPECT_TRUE(block_on(rt, q.push(1)));
  boost::asio::cancellation_signal cancel;
  auto cancelled = boost::asio::co_spawn(rt.executor(), q.push(2),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  auto next = boost::asio::co_spawn(rt.executor(), q.push(3), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(q)), 2u);
  boost::asio::post(rt.executor(), [&] {
    EXPECT_EQ(q.pop(), 1);
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  EXPECT_EQ(q.pop(), 3);
}

awaitable<void> produce(BoundedQueue<std::pair<int, int>>& q, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await q.push({producer, i})) co_return;
  }
}

TEST(BoundedQueue, ManyPushersOneWriterThreadKeepEachPushersOrder) {
  Runtime rt(4);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  BoundedQueue<std::pair<int, int>> q(8);
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(
        boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), produce(q, p, kEach), boost::asio::use_future));
  }
  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  std::thread writer([&] {
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto item = q.pop();
      if (!item) break;
      auto [p, i] = *item;
      in_order = in_order && next[p] == i;
      next[p] = i + 1;
    }
  });
  for (auto& f : producers) f.get();
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
  EXPECT_EQ(q.waiter_count(), 0u);
}

}  // namespace
}  // namespace kelp::base
