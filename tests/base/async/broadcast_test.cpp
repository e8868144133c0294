/*
 * Exercises a broadcast channel in which each receiver reads at its own pace from a buffer of
 * limited size. A receiver that falls too far behind gets a Lagged count and then goes on from the
 * oldest value held; once the last sender is gone, it drains what remains and then gets Closed.
 * The first two tests fix the order of events on one runtime thread, and the last two run a plain
 * sending thread against receivers on the runtime.
 */
#include "base/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"

namespace kelp::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

TEST(Broadcast, LaggingReceiverIsToldWhatItMissedThenDrainsToClosed) {
  Runtime rt(1);
  auto [tx, rx] = make_broadcast<int>(256);
  auto second = tx;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(tx.send(i), 1u);
  {
    auto gone = std::move(tx);  // one of two senders: the channel stays open
  }
  block_on(rt, [&]() -> awaitable<void> {
    // 300 values went into room for 256, so the first 44, 0 to 43, were overwritten and the next
    // one readable is 44.
    EXPECT_EQ(co_await rx.recv(), (RecvResult<int>(Lagged{44})));
    // Then the oldest value still held.
    EXPECT_EQ(co_await rx.recv(), RecvResult<int>(44));
    // Stops after 298, so that 299 is still unread when the last sender goes.
    for (int i = 45; i < 299; ++i) {
      auto r = co_await rx.recv();
      if (r != RecvResult<int>(i)) {
        ADD_FAILURE() << "at " << i;
        co_return;
      }
    }
  }());
  {
    auto last = std::move(second);
  }
  block_on(rt, [&]() -> awaitable<void> {
    // Closing does not drop what is held.
    EXPECT_EQ(co_await rx.recv(), RecvResult<int>(299));
    EXPECT_EQ(co_await rx.recv(), RecvResult<int>(Closed{}));
    EXPECT_EQ(co_await rx.recv(), RecvResult<int>(Closed{}));
  }());
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesAndCancelledRecvConsumesNothing) {
  Runtime rt(1);
  auto [tx, rx] = make_broadcast<int>(4);
  {
    auto drop = std::move(rx);
  }
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  Notify other;
  block_on(rt, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await a.recv(), RecvResult<int>(2));
    // Notified beforehand, so the other side can finish while b, subscribed after 2 was sent, has
    // nothing to read. The recv that loses must leave b's position alone, or b would miss the 3
    // sent below.
    other.notify_one();
    auto r = co_await (b.recv() || other.notified());
    // `||` flattens the variant: the notify side is the trailing monostate.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
  }());
  tx.send(3);
  block_on(rt, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await b.recv(), RecvResult<int>(3));
    EXPECT_EQ(co_await a.recv(), RecvResult<int>(3));
  }());
}

// How many values came in order before Closed; -1 on anything else.
awaitable<int> count_in_order(BroadcastReceiver<int>& r) {
  int expected = 0;
  for (;;) {
    auto v = co_await r.recv();
    if (std::holds_alternative<Closed>(v)) co_return expected;
    if (v != RecvResult<int>(expected)) co_return -1;
    ++expected;
  }
}

TEST(Broadcast, ReceiversOnManyThreadsEachGetEveryValueInOrder) {
  Runtime rt(4);
  constexpr int kCount = 5000;
  auto [tx, rx] = make_broadcast<int>(kCount);  // large enough that nobody lags
  std::vector<BroadcastReceiver<int>> rxs;
  rxs.push_back(std::move(rx));
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::future<int>> results;
  // Each coroutine keeps a reference into rxs, so the vector must not grow or go away until the
  // futures are done.
  for (auto& r : rxs) {
    results.push_back(
        boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), count_in_order(r), boost::asio::use_future));
  }
  // The thread owns the only sender, so the channel closes after the last value; without that,
  // count_in_order would never return.
  std::thread sender([s = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) s.send(i);
  });
  sender.join();
  for (auto& f : results) EXPECT_EQ(f.get(), kCount);
}

TEST(Broadcast, ReceiversComeAndGoWhileAnotherThreadSends) {
  Runtime rt(2);
  auto [tx, rx] = make_broadcast<std::vector<int>>(8);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<int> v(16, 1);
    while (!stop.load()) tx.send(v);
  });
  for (int i = 0; i < 500; ++i) {
    auto r = tx.subscribe();
    if (i % 10 == 0) {
      // Some read a little before they go.
      auto got = block_on(rt, r.recv());
      // A Lagged result is fine here, as the sender may overrun 8 slots; Closed is not, since tx
      // is still alive.
      EXPECT_FALSE(std::holds_alternative<Closed>(got));
    }
  }
  {
    // The original receiver has to go too, or the count at the end would be 1.
    auto first = std::move(rx);
  }
  stop.store(true);
  sender.join();
  EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace kelp::base
