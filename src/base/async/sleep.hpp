#pragma once

// sleep_until / sleep_for: a timed wait on the caller's executor.
//
// Cancellation: honours the awaiting coroutine's cancellation, of whatever type its filter
// lets through (a coroutine's default filter passes terminal only). The wait then ends at
// once and the co_await throws boost::system::system_error(operation_aborted); a coroutine
// that was cancelled already throws the same before it waits. A caller that must carry on
// after an abort catches that itself.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::base {

// Ends at `when`, at once for a time already past. time_point::max() waits for the
// cancellation alone.
inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Ends `wait` after the call.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kelp::base
