#pragma once

// with_timeout: runs an operation against a timer on the caller's executor. When the timer
// wins, the operation is cancelled (terminal) through its cancellation slot and the result
// is empty; when the operation wins, the timer is cancelled. An exception from the operation
// is rethrown (not mistaken for a time-out). Either way it returns only once the operation
// has ended: one that does not honour cancellation holds it up.
//
// Cancelling the caller cancels both: the result is then what the operation ended with if
// it ended first (operation_aborted rethrown, or the value of an operation that answers
// cancellation with one), else operation_aborted is thrown.

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kelp::base {

namespace detail {

template <class T>
struct Captured {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

// Turns a failure into a value: `||` waits for the first *success*, so an operation that
// threw would otherwise let the timer run on and be reported as a time-out.
template <class T>
boost::asio::awaitable<Captured<T>> capture(boost::asio::awaitable<T> op) {
  Captured<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// nullopt on time-out (void operations: false on time-out, true when done in time).
template <class T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto guarded = detail::capture(std::move(op));
  auto watchdog = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto r = co_await (std::move(guarded) || std::move(watchdog));
  if (r.index() == 0) {
    auto& c = std::get<0>(r);
    if (c.error) std::rethrow_exception(c.error);
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(*c.value);
    }
  }
  auto [ec] = std::get<1>(r);
  if (ec) throw boost::system::system_error(ec);
  if constexpr (std::is_void_v<T>) {
    co_return false;
  } else {
    co_return std::nullopt;
  }
}

}  // namespace kelp::base
