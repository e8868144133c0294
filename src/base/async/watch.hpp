#pragma once

// Watch: a single current value with a version. One sender (move-only; destroying it closes
// the channel) and any number of receivers, each remembering the last version it saw.
// Receivers only ever see the newest value: intermediate sends coalesce. Thread-safe across
// sender and receivers; one receiver object is used by one task at a time. Every wait is
// cancellable and a cancelled one leaves no waiter behind. Neither side's destruction ever
// leaves a wait of the other hanging: the waits see it as "sender gone" or "closed".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  mutable Mutex mu;
  T value KELP_GUARDED_BY(mu);
  std::uint64_t version KELP_GUARDED_BY(mu) = 0;
  bool sender_alive KELP_GUARDED_BY(mu) = true;
  std::size_t receivers KELP_GUARDED_BY(mu) = 0;
  WaitList changed KELP_GUARDED_BY(mu);  // receivers in changed()
  WaitList closed KELP_GUARDED_BY(mu);   // the sender in closed()
};

}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    MutexLock lock(core_->mu);
    return core_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    MutexLock lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }

  // Whether a version newer than the seen one exists.
  bool has_changed() const {
    MutexLock lock(core_->mu);
    return core_->version != seen_;
  }

  // Whether the sender is gone (no version will come after the current one).
  bool sender_gone() const {
    MutexLock lock(core_->mu);
    return !core_->sender_alive;
  }

  // Completes once a version newer than the seen one exists or the sender is
  // gone, and marks nothing: a waiter that loses a race inside `a || b` loses
  // no change, so the caller reads the value with borrow_and_update() after.
  // Cancellation throws operation_aborted.
  boost::asio::awaitable<void> wait_changed() const {
    auto core = core_;
    auto* c = core.get();
    const std::uint64_t seen = seen_;
    auto ec = co_await detail::wait_on(
        core, c->mu, &c->changed, [c, seen]() KELP_REQUIRES(c->mu) { return c->version != seen || !c->sender_alive; });
    if (ec) detail::throw_aborted();
    if (co_await detail::cancel_requested()) detail::throw_aborted();
  }

  // True (and the newest version marked seen) once a version newer than the seen one
  // exists, waiting for it if needed; false when the sender is gone and nothing new is left.
  // Cancellation throws operation_aborted and marks nothing seen, even when a change came at
  // that moment: racing it in `a || b` loses no change.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    auto* c = core.get();
    for (;;) {
      const std::uint64_t seen = seen_;
      auto ec = co_await detail::wait_on(core, c->mu, &c->changed, [c, seen]() KELP_REQUIRES(c->mu) {
        return c->version != seen || !c->sender_alive;
      });
      if (ec) detail::throw_aborted();
      if (co_await detail::cancel_requested()) detail::throw_aborted();
      MutexLock lock(c->mu);
      if (c->version != seen_) {
        seen_ = c->version;
        co_return true;
      }
      if (!c->sender_alive) co_return false;
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {
    attach();
  }

  void attach() {
    MutexLock lock(core_->mu);
    ++core_->receivers;
  }

  void detach() {
    if (!core_) return;
    detail::Waiters ws;
    {
      MutexLock lock(core_->mu);
      if (--core_->receivers == 0) core_->closed.take_all(ws);
    }
    detail::complete_all(ws);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value as a new version and wakes every receiver waiting in changed().
  void send(T value) {
    send_if_modified([&](T& current) {
      current = std::move(value);
      return true;
    });
  }

  // Calls f(T&) on the value under the lock; a new version (and wake-up) only when it
  // returns true. f must not touch this channel.
  template <class F>
  bool send_if_modified(F f) {
    detail::Waiters ws;
    bool modified = false;
    {
      MutexLock lock(core_->mu);
      modified = f(core_->value);
      if (modified) {
        ++core_->version;
        core_->changed.take_all(ws);
      }
    }
    detail::complete_all(ws);
    return modified;
  }

  T borrow() const {
    MutexLock lock(core_->mu);
    return core_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version = 0;
    {
      MutexLock lock(core_->mu);
      version = core_->version;
    }
    return WatchReceiver<T>(core_, version);
  }

  std::size_t receiver_count() const {
    MutexLock lock(core_->mu);
    return core_->receivers;
  }

  // Completes once no receiver is left (at once if none is). Cancellation throws
  // operation_aborted, unless the last receiver went at that moment.
  boost::asio::awaitable<void> closed() const {
    auto core = core_;
    auto* c = core.get();
    for (;;) {
      auto ec = co_await detail::wait_on(core, c->mu, &c->closed,
                                         [c]() KELP_REQUIRES(c->mu) { return c->receivers == 0 || !c->sender_alive; });
      if (ec) detail::throw_aborted();
      MutexLock lock(c->mu);
      if (c->receivers == 0 || !c->sender_alive) co_return;
    }
  }

  // changed() and closed() calls currently suspended (for tests).
  std::size_t waiter_count() const {
    MutexLock lock(core_->mu);
    return core_->changed.size() + core_->closed.size();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  void close() {
    if (!core_) return;
    detail::Waiters ws;
    {
      MutexLock lock(core_->mu);
      core_->sender_alive = false;
      core_->changed.take_all(ws);
      core_->closed.take_all(ws);
    }
    detail::complete_all(ws);
    core_.reset();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  WatchReceiver<T> rx(core, 0);
  return {WatchSender<T>(std::move(core)), std::move(rx)};
}

}  // namespace kelp::base
