#pragma once

// run_blocking: runs a blocking call (hashing, file opening and sizing,
// journal writes) on the process-wide blocking pool, off the runtime threads, and resumes
// the caller on its own executor. Cancellation only applies while the call is still queued:
// it is then skipped and operation_aborted is thrown. A call that has started runs to its
// end and the caller waits for it, because the call may use the caller's locals; its value
// (or exception) comes out, and the cancellation shows at the caller's next co_await.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/wait_list.hpp"

namespace kelp::base {

// The blocking pool, started on first use and never joined (see blocking.cpp).
boost::asio::thread_pool& blocking_pool();

namespace detail {

template <class R>
struct BlockingCall {
  std::atomic<bool> cancelled{false};
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
};

struct InitBlocking {
  template <class Handler, class F, class R>
  void operator()(Handler handler, F* f, std::shared_ptr<BlockingCall<R>> call) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([call](boost::asio::cancellation_type_t type) {
        if (type != boost::asio::cancellation_type::none) call->cancelled.store(true);
      });
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [h = std::move(handler), w = std::move(work), f, call]() mutable {
      boost::system::error_code ec;
      if (call->cancelled.load()) {
        ec = boost::asio::error::operation_aborted;
      } else {
        try {
          if constexpr (std::is_void_v<R>) {
            std::invoke(*f);
            call->value.emplace();
          } else {
            call->value.emplace(std::invoke(*f));
          }
        } catch (...) {
          call->error = std::current_exception();
        }
      }
      detail::post_completion(std::move(w), std::move(h), ec);
    });
  }
};

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  // f lives in this frame, which stays suspended until the pool is done with it.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      detail::InitBlocking{}, boost::asio::use_awaitable, &f, call);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace kelp::base
