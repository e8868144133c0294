#pragma once
// run_io: runs one coroutine to its end on a fresh single-threaded io_context
// and returns its result (rethrowing what it threw). For tests and tools.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kelp::test {

// The value of a result, or an exception naming its error (which gtest reports
// as a failure of the test); for results whose error has to_string().
template <class R>
decltype(auto) must(R&& r) {
  if (!r.has_value()) throw std::runtime_error("unexpected error: " + r.error().to_string());
  return *std::forward<R>(r);
}

namespace detail {
// co_spawn needs a default-constructible result; std::optional gives one.
template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run_io(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    future.get();
  } else {
    auto future = boost::asio::co_spawn(ctx, detail::wrap(std::move(task)), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    return std::move(*future.get());
  }
}

template <class T>
T run_io(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return run_io(ctx, std::move(task));
}

}  // namespace kelp::test
