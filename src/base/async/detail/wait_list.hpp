#pragma once

// The waiter list every primitive here is built on. A suspended operation is a Waiter queued
// in its primitive's WaitList under that primitive's mutex. Exactly one party unlinks it:
// a waker (success) or the operation's cancellation slot (operation_aborted), and only the
// one that unlinked it completes it. Completion is always posted to the handler's
// associated executor after the mutex is released, never run inline.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/mutex.hpp"

namespace kelp::base::detail {

class WaitList;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Hands the completion to the handler's executor. Called at most once, without any lock.
  virtual void complete(boost::system::error_code ec) = 0;

 private:
  friend class WaitList;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  bool linked_ = false;
};

using Waiters = std::vector<std::shared_ptr<Waiter>>;

// Not synchronised itself: every call happens under the owning primitive's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void push(std::shared_ptr<Waiter> w) {
    Waiter& ref = *w;
    ref.pos_ = list_.insert(list_.end(), std::move(w));
    ref.linked_ = true;
  }

  // The waiter, or null when it was already taken by someone else.
  std::shared_ptr<Waiter> unlink(Waiter& w) {
    if (!w.linked_) return nullptr;
    w.linked_ = false;
    auto out = std::move(*w.pos_);
    list_.erase(w.pos_);
    return out;
  }

  std::shared_ptr<Waiter> pop() {
    if (list_.empty()) return nullptr;
    return unlink(*list_.front());
  }

  void take_all(Waiters& out) {
    for (auto& w : list_) {
      w->linked_ = false;
      out.push_back(std::move(w));
    }
    list_.clear();
  }

 private:
  std::list<std::shared_ptr<Waiter>> list_;
};

inline void complete_all(Waiters& ws, boost::system::error_code ec = {}) {
  for (auto& w : ws) w->complete(ec);
  ws.clear();
}

// Held shared by every thread while it posts a completion, and exclusively by a Runtime
// after its threads have stopped and before its io_context is destroyed. A completion is
// often posted from outside the runtime (a blocking-pool thread, the disk writer, a plain
// notifier): such a thread is still inside post() (waking a runtime thread, dropping its
// executor copies, perhaps the last reference to a strand) while the runtime may already
// run the handler, finish the coroutine and be shut down.
std::shared_mutex& completion_gate();

// Posts handler(args...) to the executor of `work`, from any thread, and gives up the work.
template <class Executor, class Handler, class... Args>
void post_completion(boost::asio::executor_work_guard<Executor> work, Handler handler, Args... args) {
  std::shared_lock gate(completion_gate());
  auto ex = work.get_executor();
  boost::asio::post(ex, [h = std::move(handler), w = std::move(work), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : work_(boost::asio::get_associated_executor(h)), handler_(std::move(h)) {}

  void complete(boost::system::error_code ec) override { post_completion(std::move(work_), std::move(handler_), ec); }

 private:
  // Keeps the handler's executor running while the operation is pending.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Installed in the operation's cancellation slot. It holds the waiter and only a weak
// reference to the primitive, so a primitive destroyed meanwhile is simply skipped (its
// destructor completed every waiter already).
struct CancelWaiter {
  std::weak_ptr<void> owner;
  Mutex* mu;
  WaitList* list;
  std::shared_ptr<Waiter> waiter;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto keep = owner.lock();
    if (!keep) return;
    std::shared_ptr<Waiter> taken;
    {
      MutexLock lock(*mu);
      taken = list->unlink(*waiter);
    }
    if (taken) taken->complete(boost::asio::error::operation_aborted);
  }
};

struct InitWait {
  template <class Handler, class Ready>
  void operator()(Handler handler, std::weak_ptr<void> owner, Mutex* mu, WaitList* list,
                  Ready ready) const KELP_NO_THREAD_SAFETY_ANALYSIS {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
    bool now = false;
    {
      MutexLock lock(*mu);
      now = ready();
      if (!now) {
        // Emplaced under the lock: a waker cannot complete the waiter (and let the
        // operation's owner reuse the slot) before the slot handler is in place.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{owner, mu, list, waiter});
        list->push(waiter);
      }
    }
    if (now) waiter->complete({});
  }
};

// Suspends until a waker completes the waiter or the operation is cancelled.
// `ready` runs under `mu` first (annotate it KELP_REQUIRES(mu)); when it returns true the
// wait completes at once, still through the executor. `owner` is the shared state that
// holds `mu` and `list`. Returns operation_aborted when cancelled.
template <class Ready>
boost::asio::awaitable<boost::system::error_code> wait_on(std::weak_ptr<void> owner, Mutex& mu, WaitList* list,
                                                          Ready ready) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      InitWait{}, token, std::move(owner), &mu, list, std::move(ready));
  co_return ec;
}

// True when the calling coroutine has been asked to cancel; as a co_await of any
// awaitable, it throws operation_aborted itself once the request is there.
inline boost::asio::awaitable<bool> cancel_requested() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Whether `state` (`co_await this_coro::cancellation_state`, which never throws) holds a
// cancellation. A wait that was woken and cancelled at the same moment resumes with
// success; its caller reads this to hand the wake on instead of consuming it for an
// operation whose result nobody will read. cancel_requested() would throw before it could.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace kelp::base::detail
