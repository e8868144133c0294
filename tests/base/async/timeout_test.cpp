/*
 * Pins down what with_timeout returns: an optional holding the value for an operation with a
 * result, true for a void one in time, and nullopt on expiry. Exceptions of the operation pass
 * through. A Notify decides whether the inner wait ends in time, and value_after reports through a
 * flag whether it was cancelled.
 */
#include "base/async/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"

namespace kelp::base {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;

constexpr auto kNet = std::chrono::seconds(20);

// The flag changes only when the wait throws, so it tells a cancelled wait from one that ended
// normally.
awaitable<int> value_after(Notify& go, int v, bool& cancelled) {
  try {
    co_await go.notified();
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
  co_return v;
}

TEST(WithTimeout, ExpiryCancelsTheInnerOperation) {
  Runtime rt(2);
  Notify never;
  bool cancelled = false;
  auto r = block_on(rt, with_timeout(milliseconds(1), value_after(never, 1, cancelled)));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_TRUE(cancelled);
  // Expiry has to unregister the wait too, not merely abandon it: a leftover waiter would still be
  // counted here.
  EXPECT_EQ(never.waiter_count(), 0u);
}

TEST(WithTimeout, ResultInTimeAndFailuresPassThrough) {
  Runtime rt(2);
  Notify go;
  // Stored ahead of the wait, so value_after finishes without another thread and well before the
  // limit.
  go.notify_one();
  bool cancelled = false;
  EXPECT_EQ(block_on(rt, with_timeout(kNet, value_after(go, 5, cancelled))), 5);
  EXPECT_FALSE(cancelled);
  // A failure is not a time-out: it comes out at once, not after the limit.
  auto failing = []() -> awaitable<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine, so the throw happens inside the awaited
    // operation and not while the argument is built.
    co_return;
  };
  EXPECT_THROW(block_on(rt, with_timeout(kNet, failing())), std::runtime_error);
  auto quick = []() -> awaitable<void> { co_return; };
  EXPECT_TRUE(block_on(rt, with_timeout(kNet, quick())));
}

}  // namespace
}  // namespace kelp::base
