#pragma once

// Notify: a wake-up with one stored permit. notify_one() wakes one waiter, or, when nobody
// waits, stores a single permit (several notifications coalesce into one) that lets the
// next notified() finish at once. Thread-safe; notified() is cancellable and a cancelled
// wait leaves no waiter behind; a permit that reached a wait cancelled at that moment is
// handed back instead of being lost.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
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
