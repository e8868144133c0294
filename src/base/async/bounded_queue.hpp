#pragma once

// BoundedQueue: hands items from coroutines to one plain thread (the disk writer).
// Coroutines push() and are suspended while the queue is full, which is the back-pressure
// on the network side; the thread pop()s, blocking while the queue is empty. close() makes
// further pushes fail and lets pop() drain what is queued before it reports the end.
// Thread-safe.

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) { assert(capacity > 0); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() { close(); }

  // True once queued; false when the queue is closed (destroying it closes it). Cancellation
  // while it waits for room throws operation_aborted, leaves no waiter behind and drops the
  // item; a push that had queued its item when the cancellation came returns true, and the
  // item stays queued.
  boost::asio::awaitable<bool> push(T item) { return push_on(core_, std::move(item)); }

  // The next item, blocking while the queue is empty; nullopt when closed and drained.
  // For a plain thread: never call it on a runtime thread. Nothing cancels it but close().
  std::optional<T> pop() {
    Core& c = *core_;
    std::optional<T> out;
    std::shared_ptr<detail::Waiter> pusher;
    {
      MutexLock lock(c.mu);
      while (c.items.empty() && !c.closed) c.not_empty.wait(lock);
      if (c.items.empty()) return std::nullopt;
      out.emplace(std::move(c.items.front()));
      c.items.pop_front();
      pusher = c.pushers.pop();
    }
    if (pusher) pusher->complete({});
    return out;
  }

  void close() {
    Core& c = *core_;
    detail::Waiters ws;
    {
      MutexLock lock(c.mu);
      c.closed = true;
      c.pushers.take_all(ws);
    }
    c.not_empty.notify_all();
    detail::complete_all(ws);
  }

  std::size_t size() const {
    MutexLock lock(core_->mu);
    return core_->items.size();
  }

  // push() calls currently suspended (for tests).
  std::size_t waiter_count() const {
    MutexLock lock(core_->mu);
    return core_->pushers.size();
  }

 private:
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable Mutex mu;
    std::condition_variable_any not_empty;
    std::deque<T> items KELP_GUARDED_BY(mu);
    bool closed KELP_GUARDED_BY(mu) = false;
    detail::WaitList pushers KELP_GUARDED_BY(mu);
  };

  // Wakes the next suspended pusher if there is room for it.
  static void pass_on(Core& c) {
    std::shared_ptr<detail::Waiter> w;
    {
      MutexLock lock(c.mu);
      if (c.items.size() < c.capacity || c.closed) w = c.pushers.pop();
    }
    if (w) w->complete({});
  }

  static boost::asio::awaitable<bool> push_on(std::shared_ptr<Core> core, T item) {
    Core* c = core.get();
    // With room and nobody waiting ahead, the item goes in without suspending:
    // a wait that completes at once still goes through the executor, which
    // costs a wake of another thread and moves the caller there.
    if (co_await detail::cancel_requested()) detail::throw_aborted();
    {
      bool queued = false;
      {
        MutexLock lock(c->mu);
        if (c->closed) co_return false;
        if (c->items.size() < c->capacity && c->pushers.empty()) {
          c->items.push_back(std::move(item));
          queued = true;
        }
      }
      if (queued) {
        c->not_empty.notify_one();
        co_return true;
      }
    }
    for (;;) {
      bool queued = false;
      bool closed = false;
      auto ec = co_await detail::wait_on(core, c->mu, &c->pushers, [&, c]() KELP_REQUIRES(c->mu) {
        if (c->closed) {
          closed = true;
          return true;
        }
        if (c->items.size() < c->capacity) {
          c->items.push_back(std::move(item));
          queued = true;
          return true;
        }
        return false;
      });
      if (ec) detail::throw_aborted();
      if (queued) {
        c->not_empty.notify_one();
        co_return true;
      }
      if (closed) co_return false;
      // Woken by a pop: room was made for us.
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        pass_on(*c);
        detail::throw_aborted();
      }
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace kelp::base
