#include "base/async/reply.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;

// Only a safety net: a broken primitive fails the test instead of hanging it.
constexpr auto kNet = std::chrono::seconds(20);

TEST(Reply, AValueSentFromAnotherThreadReachesTheWaiter) {
  Runtime rt(2);
  auto [sender, receiver] = make_reply<std::string>();
  std::thread t;
  auto got = block_on(rt, [&]() -> awaitable<std::optional<std::optional<std::string>>> {
    t = std::thread([s = std::move(sender)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.send("done");
    });
    co_return co_await with_timeout(kNet, receiver.receive());
  }());
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<std::string>("done"));
}

TEST(Reply, ASenderDroppedWithoutAValueReadsAsClosed) {
  Runtime rt(2);
  // Dropped before the wait starts, and while it waits.
  for (const bool before : {true, false}) {
    auto [sender, receiver] = make_reply<int>();
    std::optional<ReplySender<int>> held(std::move(sender));
    if (before) held.reset();
    std::thread t;
    auto got = block_on(rt, [&]() -> awaitable<std::optional<std::optional<int>>> {
      if (!before) t = std::thread([&] { held.reset(); });
      co_return co_await with_timeout(kNet, receiver.receive());
    }());
    if (t.joinable()) t.join();
    ASSERT_TRUE(got.has_value()) << before;
    EXPECT_EQ(*got, std::nullopt) << before;
  }
}

TEST(Reply, ACancelledWaitReadsAsClosedAndALaterValueIsDropped) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_reply<int>();
  boost::asio::cancellation_signal cancel;
  std::optional<std::optional<int>> got;
  boost::asio::co_spawn(io, receiver.receive(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto value) {
                          EXPECT_FALSE(e);
                          got = value;
                        }));
  io.poll();
  EXPECT_FALSE(got.has_value());
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  sender.send(7);  // nobody waits: dropped, no crash
  io.poll();
}

TEST(Reply, TheCompletionRunsOnTheWaitersExecutorNotTheSendingThread) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_reply<int>();
  std::thread::id ran_on;
  boost::asio::co_spawn(
      io,
      [&, r = std::move(receiver)]() mutable -> awaitable<void> {
        auto value = co_await r.receive();
        EXPECT_EQ(value, std::optional<int>(3));
        ran_on = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.poll();
  std::thread t([s = std::move(sender)]() mutable { s.send(3); });
  t.join();
  io.run();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The sender's thread must be done with the waiter's io_context once it has
// posted the completion: the completion may let the context's owner destroy
// it at once (here: the waiter stops the context, run() returns and the
// context goes), and a work count
// released after the post would touch freed memory. Many rounds, because the
// window is the few instructions after the post.
TEST(Reply, TheSenderIsDoneWithTheWaitersContextOnceItHasPostedTheValue) {
  for (int round = 0; round < 3000; ++round) {
    auto ctx = std::make_unique<boost::asio::io_context>(1);
    boost::asio::io_context& context = *ctx;
    auto [sender, receiver] = make_reply<int>();
    std::optional<int> got;
    boost::asio::co_spawn(
        *ctx,
        [&, r = std::move(receiver)]() mutable -> awaitable<void> {
          got = (co_await r.receive()).value_or(-1);
          context.stop();
        },
        boost::asio::detached);
    ctx->poll();  // the wait is stored before the value is sent
    std::thread t([s = std::move(sender), round]() mutable { s.send(round); });
    ctx->run();
    ctx.reset();
    t.join();
    ASSERT_EQ(got, round);
  }
}

}  // namespace
}  // namespace kelp::base
