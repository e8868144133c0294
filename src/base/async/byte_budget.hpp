#pragma once

// ByteBudget: a number of bytes that many tasks draw from and give back, so that what they
// hold together stays bounded (the batches of every running download, say). acquire(n)
// waits until n bytes are free and returns a Lease of them; the Lease gives them back when
// it goes, from any thread (a disk writer's, after the write). Waits are served in the order
// they began while the bytes asked for are alike, so that no task is passed over for good;
// those asked for first (a consumer that has nothing else to work on) go ahead of the others.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

class ByteBudget {
  struct Core;

 public:
  // Bytes taken from a budget until it is destroyed or release() is called. An empty Lease
  // holds nothing; a Lease may outlive its budget.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<Core> core, std::uint64_t bytes) : core_(std::move(core)), bytes_(bytes) {}
    std::shared_ptr<Core> core_;
    std::uint64_t bytes_ = 0;
  };

  explicit ByteBudget(std::uint64_t capacity);
  // Ends every wait still suspended on it by throwing operation_aborted in it, posted to the
  // waiter's executor, which must still exist.
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // `bytes`, but never more than the whole capacity, once they are free; at once, without
  // suspending, when they are and nobody waits ahead. `first`: ahead of every wait that is
  // not. Cancellation while it waits throws operation_aborted and takes nothing.
  boost::asio::awaitable<Lease> acquire(std::uint64_t bytes, bool first = false);

  std::uint64_t capacity() const { return core_->capacity; }
  std::uint64_t in_use() const;
  // Waits currently suspended (for tests).
  std::size_t waiter_count() const;

 private:
  struct Core {
    explicit Core(std::uint64_t cap) : capacity(cap) {}
    const std::uint64_t capacity;
    mutable Mutex mu;
    std::uint64_t used KELP_GUARDED_BY(mu) = 0;
    detail::WaitList first KELP_GUARDED_BY(mu);  // served before `waiters`
    detail::WaitList waiters KELP_GUARDED_BY(mu);
    // Whether a newcomer has nobody to wait behind.
    bool ahead_of(bool is_first) const KELP_REQUIRES(mu) { return first.empty() && (is_first || waiters.empty()); }
  };
  static boost::asio::awaitable<Lease> take(std::shared_ptr<Core> core, std::uint64_t bytes, bool first);
  static void give_back(Core& core, std::uint64_t bytes);
  static void wake_next(Core& core, std::uint64_t room);

  std::shared_ptr<Core> core_;
};

}  // namespace kelp::base
