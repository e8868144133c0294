#pragma once

// Broadcast: every receiver sees every value sent after it subscribed, through a ring of
// `capacity` values shared by all receivers. The sender never waits; a receiver that falls
// more than `capacity` behind is told how many values it missed (Lagged) and then reads on
// from the oldest value still held. The channel closes when the last sender goes; receivers
// drain what is held and then get Closed. Thread-safe.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : ring(cap) {}
  mutable Mutex mu;
  // Value number n lives in ring[n % ring.size()] while n + ring.size() > next.
  std::vector<std::optional<T>> ring KELP_GUARDED_BY(mu);
  std::uint64_t next KELP_GUARDED_BY(mu) = 0;  // number of the next value sent
  std::size_t senders KELP_GUARDED_BY(mu) = 0;
  std::size_t receivers KELP_GUARDED_BY(mu) = 0;
  WaitList waiters KELP_GUARDED_BY(mu);

  std::uint64_t oldest() const KELP_REQUIRES(mu) { return next > ring.size() ? next - ring.size() : 0; }
};

}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next value; Lagged when values were overwritten before this receiver read them;
  // Closed once every sender is gone and everything held has been read. Cancellation throws
  // operation_aborted, leaves no waiter behind and consumes nothing, even a value sent at
  // that moment.
  boost::asio::awaitable<RecvResult<T>> recv() {
    auto core = core_;
    auto* c = core.get();
    for (;;) {
      {
        MutexLock lock(c->mu);
        if (auto r = take(*c)) co_return std::move(*r);
      }
      const std::uint64_t cursor = cursor_;
      auto ec = co_await detail::wait_on(core, c->mu, &c->waiters, [c, cursor]() KELP_REQUIRES(c->mu) {
        return c->next != cursor || c->senders == 0;
      });
      if (ec) detail::throw_aborted();
      if (co_await detail::cancel_requested()) detail::throw_aborted();
    }
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);

  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t cursor)
      : core_(std::move(core)), cursor_(cursor) {}

  std::optional<RecvResult<T>> take(detail::BroadcastCore<T>& c) KELP_REQUIRES(c.mu) {
    if (cursor_ < c.next) {
      const std::uint64_t oldest = c.oldest();
      if (cursor_ < oldest) {
        const std::uint64_t missed = oldest - cursor_;
        cursor_ = oldest;
        return RecvResult<T>(std::in_place_index<1>, Lagged{missed});
      }
      const auto& slot = c.ring[cursor_ % c.ring.size()];
      ++cursor_;
      return RecvResult<T>(std::in_place_index<0>, *slot);
    }
    if (c.senders == 0) return RecvResult<T>(std::in_place_index<2>, Closed{});
    return std::nullopt;
  }

  void detach() {
    if (!core_) return;
    MutexLock lock(core_->mu);
    --core_->receivers;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_;  // number of the next value this receiver reads
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    MutexLock lock(core_->mu);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    detail::Waiters ws;
    {
      MutexLock lock(core_->mu);
      if (--core_->senders == 0) core_->waiters.take_all(ws);
    }
    detail::complete_all(ws);
  }

  // Number of receivers the value went to; with none it is dropped.
  std::size_t send(T value) {
    detail::Waiters ws;
    std::size_t receivers = 0;
    std::optional<T> overwritten;  // destroyed after the lock is released
    {
      MutexLock lock(core_->mu);
      receivers = core_->receivers;
      if (receivers == 0) return 0;
      auto& slot = core_->ring[core_->next % core_->ring.size()];
      overwritten = std::move(slot);
      slot.emplace(std::move(value));
      ++core_->next;
      core_->waiters.take_all(ws);
    }
    detail::complete_all(ws);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    MutexLock lock(core_->mu);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->next);
  }

  std::size_t receiver_count() const {
    MutexLock lock(core_->mu);
    return core_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  assert(capacity > 0);
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  {
    MutexLock lock(core->mu);
    core->senders = 1;
    core->receivers = 1;
  }
  BroadcastReceiver<T> rx(core, 0);
  return {BroadcastSender<T>(std::move(core)), std::move(rx)};
}

}  // namespace kelp::base
