#pragma once
// A one-shot reply from a thread of its own (the disk writer's, say) to one
// waiting coroutine. The sender sends at most one value; a sender dropped
// without sending (its thread ended and discarded the request) reads as
// "closed" on the waiting side. A value sent to a requester that stopped
// waiting is dropped.
//
// Thread-safety: the sender may be used on any thread, the receiver on a
// runtime thread. The completion is always posted to the waiter's executor,
// never run inline on the sending thread or under the state's mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/wait_list.hpp"

namespace kelp::base {

namespace reply_detail {
// A waiting completion handler with its type erased. complete() posts it to
// its own associated executor.
template <class T>
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::optional<T> result) = 0;
};

// Holds outstanding work on the waiter's executor, as any pending operation
// does, so that its io_context does not run out of work while the sender
// thread is busy. The work goes with the posted handler, as every completion
// from a plain thread does (detail::post_completion): released by the sender
// after the post, it would touch an io_context that the handler's own
// completion may already have let its owner destroy.
template <class T, class H>
struct WaiterOf final : Waiter<T> {
  using Executor = boost::asio::associated_executor_t<H>;
  explicit WaiterOf(H h) : handler(std::move(h)), work(boost::asio::get_associated_executor(handler)) {}
  void complete(std::optional<T> result) override {
    detail::post_completion(std::move(work), std::move(handler), std::move(result));
  }
  H handler;
  boost::asio::executor_work_guard<Executor> work;
};

template <class T>
struct State {
  using Handler = std::unique_ptr<Waiter<T>>;
  std::mutex mutex;
  std::optional<T> value;  // all guarded by mutex
  bool done = false;       // a value was sent or the sender is gone
  bool taken = false;      // the receiver has had its answer
  Handler handler;

  // Called with the mutex released: hands `result` to the stored handler on
  // its own executor.
  static void complete(Handler h, std::optional<T> result) { h->complete(std::move(result)); }

  void finish(std::optional<T> v) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      if (!handler) {
        value = std::move(v);
        return;
      }
      h = std::move(handler);
      taken = true;
    }
    complete(std::move(h), std::move(v));
  }
};
}  // namespace reply_detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(T value) {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(value));
  }

 private:
  void drop() {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<reply_detail::State<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}

  // The value, or nothing when the sender went away without one. Cancellation
  // while it waits gives nothing too (a value, not operation_aborted), and a
  // value sent after it is dropped. Call once.
  boost::asio::awaitable<std::optional<T>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [state = state_](auto handler) {
          using State = reply_detail::State<T>;
          std::unique_lock lock(state->mutex);
          if (state->done) {
            state->taken = true;
            std::optional<T> v = std::move(state->value);
            lock.unlock();
            reply_detail::WaiterOf<T, decltype(handler)>(std::move(handler)).complete(std::move(v));
            return;
          }
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              typename State::Handler h;
              {
                std::lock_guard l(s->mutex);
                if (!s->handler) return;
                h = std::move(s->handler);
                s->taken = true;
              }
              State::complete(std::move(h), std::nullopt);
            });
          }
          state->handler = std::make_unique<reply_detail::WaiterOf<T, decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<reply_detail::State<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<reply_detail::State<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace kelp::base
