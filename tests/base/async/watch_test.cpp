#include "base/async/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// Only a safety net: a broken primitive fails the test instead of hanging it.
constexpr auto kNet = std::chrono::seconds(20);

TEST(Watch, ChangedLosingAnOrLeavesNoWaiterAndLosesNoChange) {
  Runtime rt(1);
  auto [tx, rx] = make_watch<int>(0);
  Notify other;
  other.notify_one();
  block_on(rt, [&]() -> awaitable<void> {
    auto rival = [&]() -> awaitable<void> {
      // The left side started first and is suspended by now.
      EXPECT_EQ(tx.waiter_count(), 1u);
      co_await other.notified();
    };
    auto r = co_await (rx.changed() || rival());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(tx.waiter_count(), 0u);
  }());
  tx.send(7);
  // The cancelled wait marked nothing seen, so the change is still news.
  EXPECT_TRUE(block_on(rt, rx.changed()));
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(Watch, VersionsCoalesceAndUnmodifiedSendsWakeNobody) {
  Runtime rt(1);
  auto [tx, rx] = make_watch<std::string>("a");
  Notify other;
  block_on(rt, [&]() -> awaitable<void> {
    tx.send("b");
    tx.send("c");
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "c");

    EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
    other.notify_one();
    auto r = co_await (rx.changed() || other.notified());
    EXPECT_EQ(r.index(), 1u);

    EXPECT_TRUE(tx.send_if_modified([](std::string& s) {
      s += "d";
      return true;
    }));
    EXPECT_EQ(rx.borrow_and_update(), "cd");
    // borrow_and_update marked it seen; a copy keeps the seen version, a new subscriber
    // starts at the current one.
    auto copy = rx;
    auto fresh = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    tx.send("e");
    EXPECT_TRUE(co_await copy.changed());
    EXPECT_TRUE(co_await fresh.changed());
    EXPECT_EQ(fresh.borrow(), "e");
  }());
}

// wait_changed marks nothing: the change that woke a wait which then lost an
// `||` race is still news for the loop that looks afterwards.
TEST(Watch, WaitChangedMarksNothingAndSeesTheSenderGo) {
  Runtime rt(1);
  auto [tx, rx] = make_watch<int>(0);
  Notify other;
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  other.notify_one();
  block_on(rt, [&]() -> awaitable<void> {
    auto r = co_await (rx.wait_changed() || other.notified());
    EXPECT_EQ(r.index(), 0u);
  }());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.sender_gone());
  {
    auto gone = std::move(tx);
  }
  EXPECT_TRUE(rx.sender_gone());
  // Completes at once for a gone sender, so callers leave such a channel out.
  block_on(rt, rx.wait_changed());
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, SenderGoneEndsReceiversAfterTheLastChange) {
  Runtime rt(2);
  auto [tx, rx] = make_watch<int>(0);
  auto late = rx;
  std::thread sender([s = std::move(tx)]() mutable {
    s.send(1);
    auto dropped = std::move(s);
  });
  // A receiver waiting on the runtime while the sender thread sends and leaves.
  auto seen = block_on(rt, [&]() -> awaitable<int> {
    int last = -1;
    while (co_await rx.changed()) last = rx.borrow();
    co_return last;
  }());
  sender.join();
  EXPECT_EQ(seen, 1);
  // A receiver that had not looked yet still gets the last change, then the end.
  EXPECT_TRUE(block_on(rt, late.changed()));
  EXPECT_FALSE(block_on(rt, late.changed()));
}

TEST(Watch, ClosedCompletesWhenTheLastReceiverGoes) {
  Runtime rt(2);
  auto [tx, rx] = make_watch<int>(0);
  auto copy = rx;
  std::thread t([r1 = std::move(rx), r2 = std::move(copy)]() mutable {
    auto a = std::move(r1);
    auto b = std::move(r2);
  });
  EXPECT_TRUE(block_on(rt, with_timeout(kNet, tx.closed())));
  t.join();
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Watch, ReceiverFollowsASenderOnAnotherThread) {
  Runtime rt(4);
  constexpr int kLast = 20000;
  auto [tx, rx] = make_watch<int>(0);
  std::thread sender([&tx] {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });
  auto ok = block_on(rt, [&]() -> awaitable<bool> {
    int prev = 0;
    while (prev != kLast) {
      if (!co_await rx.changed()) co_return false;
      int v = rx.borrow_and_update();
      if (v <= prev) co_return false;  // versions only move forward
      prev = v;
    }
    co_return true;
  }());
  sender.join();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace kelp::base
