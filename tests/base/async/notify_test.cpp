/*
 * Exercises Notify through its permits, its waiter count and the ways a wait can end. Each test
 * runs coroutines on its own Runtime, and block_on brings their result back to the test thread.
 * Notifications come from the coroutine itself, from a plain thread or from a posted handler, so a
 * permit may be stored before a wait starts or reach one already suspended.
 */
#include "base/async/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// Only a safety net: a broken primitive fails the test instead of hanging it.
constexpr auto kNet = std::chrono::seconds(20);

TEST(Notify, StoredPermitEndsTheNextWaitOnceOnly) {
  Runtime rt(1);
  Notify n;
  Notify other;
  block_on(rt, [&]() -> awaitable<void> {
    n.notify_one();
    n.notify_one();  // coalesces with the first
    co_await n.notified();
    // With a second permit stored, n's wait would finish first (it starts first).
    other.notify_one();
    // Index 1 is the second operand, other. The || then cancels the losing wait on n, and the zero
    // count below shows that it left no waiter behind.
    auto r = co_await (n.notified() || other.notified());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(n.waiter_count(), 0u);
  }());
}

TEST(Notify, WakesAWaiterOnAnotherThread) {
  Runtime rt(2);
  Notify n;
  std::thread t;
  auto ok = block_on(rt, [&]() -> awaitable<bool> {
    // May run before or after the wait starts, so both a stored permit and a direct wake have to
    // end it. The thread object lives outside the coroutine because it is joined after block_on
    // returns.
    t = std::thread([&] { n.notify_one(); });
    co_return co_await with_timeout(kNet, n.notified());
  }());
  t.join();
  EXPECT_TRUE(ok);
}

TEST(Notify, DestructionEndsASuspendedWaitWithAbort) {
  Runtime rt(2);
  auto n = std::make_unique<Notify>();
  std::thread t;
  auto ended = block_on(rt, [&]() -> awaitable<bool> {
    // Spins until the wait is registered, so the reset hits a suspended waiter and not a Notify
    // that nobody waits on yet.
    t = std::thread([&] {
      while (n->waiter_count() == 0) std::this_thread::yield();
      n.reset();
    });
    co_return co_await with_timeout(kNet, [&]() -> awaitable<bool> {
      try {
        co_await n->notified();
      } catch (const boost::system::system_error& e) {
        co_return e.code() == boost::asio::error::operation_aborted;
      }
      co_return false;
    }());
  }());
  t.join();
  // Three outcomes stay apart: nullopt means the net ran out, false that the wait ended some other
  // way, true that it ended with operation_aborted.
  EXPECT_EQ(ended, std::optional<bool>(true));
}

// Woken and cancelled before it resumes: the wait's permit goes on to the next wait.
TEST(Notify, APermitThatReachedACancelledWaitIsPassedOn) {
  Runtime rt(1);
  Notify n;
  boost::asio::cancellation_signal cancel;
  auto cancelled = boost::asio::co_spawn(rt.executor(), n.notified(),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  auto next = boost::asio::co_spawn(rt.executor(), n.notified(), boost::asio::use_future);
  // The single thread reaches this coroutine after the two spawned before it, so a count of 2
  // proves both waits are suspended before anything is notified.
  EXPECT_EQ(block_on(rt, [&]() -> awaitable<std::size_t> { co_return n.waiter_count(); }()), 2u);
  // Both calls sit in one handler: the only runtime thread is busy here, so the woken wait cannot
  // resume between the permit and the cancellation.
  boost::asio::post(rt.executor(), [&] {
    n.notify_one();
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  // There was just one notify_one, so next can become ready only with the permit handed on by the
  // cancelled wait.
  EXPECT_EQ(next.wait_for(kNet), std::future_status::ready);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
}

}  // namespace
}  // namespace kelp::base
