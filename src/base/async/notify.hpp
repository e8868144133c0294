#pragma once

// Notify: a wake-up with one stored permit. notify_one() wakes one waiter, or, when nobody
// waits, stores a single permit (several notifications coalesce into one) that lets the
// next notified() finish at once. Thread-safe.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

class Notify {
 public:
  Notify();
  // Ends every wait still suspended on it (its task outlived the Notify) by throwing
  // operation_aborted in it, posted to the waiter's executor, which must still exist.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Completes on a notify_one() or at once with the stored permit, which it uses up.
  // Cancellation, or the Notify's destruction, while it waits throws operation_aborted and
  // leaves no waiter behind; a permit that reached a wait cancelled at that moment is passed
  // on to the next wait instead of being lost.
  boost::asio::awaitable<void> notified();

  // Waits currently suspended (for tests).
  std::size_t waiter_count() const;

 private:
  struct Core {
    mutable Mutex mu;
    bool permit KELP_GUARDED_BY(mu) = false;
    detail::WaitList waiters KELP_GUARDED_BY(mu);
  };
  static boost::asio::awaitable<void> wait(std::shared_ptr<Core> core);
  static void give(Core& core);

  std::shared_ptr<Core> core_;
};

}  // namespace kelp::base
