#pragma once

// ByteBudget: a number of bytes that many tasks draw from and give back, so that what they
// hold together stays bounded (the batches of every running download, say). acquire(n)
// waits until n bytes are free and returns a Lease of them; the Lease gives them back when
// it goes, from any thread (a disk writer's, after the write).
//
// Asks are made on behalf of an Account (one download). What is given back may never come
// soon: a download whose disk hangs keeps the bytes of every batch it queued until its write
// is given up on, and the batch under that write until the write returns, which may be never.
// So no account's bytes may depend on what others give back:
// - the floor: every account may hold `floor` bytes whatever the others hold, past the
//   capacity if need be. The floor is a fixed part of the capacity, never a share of it
//   worked out when an account asks: a share fixed when asked (the capacity divided among
//   those asking then) lets the first accounts, alone for a while, take what those that come
//   later would need, and a download that starts after them gets nothing while their disks
//   hang. With the floor the capacity divided among as many accounts as may be busy at
//   once, what all hold stays within the capacity plus each account's floor, and no order
//   of arrivals takes an account's floor before it asks;
// - the share: an account below its share, the capacity divided among the accounts that
//   hold bytes or ask for them, takes free bytes before earlier waits of other accounts;
//   beyond its share it takes only what is free and nobody waits for.
// While bytes are short, the bytes given back go to the waiting account that holds the
// fewest, its waits in the order they began; among accounts that hold alike, to the one
// served longest ago. So a download whose writer has just emptied its queue is refilled
// first, rather than one with many tasks that already has a queue's worth; and no wait is
// passed over for good, since an account that is passed over holds more than those served,
// and what they are served they hold too. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

class ByteBudget {
  struct Core;
  struct Party;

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
    Lease(std::shared_ptr<Party> party, std::uint64_t bytes) : party_(std::move(party)), bytes_(bytes) {}
    std::shared_ptr<Party> party_;
    std::uint64_t bytes_ = 0;
  };

  // Whose leases count together. Copies share the account; an empty one stands for the
  // budget's own, which every ask without an account shares.
  class Account {
   public:
    Account() = default;
    // Whether an ask of this account is waiting for bytes now; false for an empty one.
    bool waiting() const;

   private:
    friend class ByteBudget;
    explicit Account(std::shared_ptr<Party> party) : party_(std::move(party)) {}
    std::shared_ptr<Party> party_;
  };

  // `floor`: what each account may hold whatever the others hold; at most `capacity`.
  explicit ByteBudget(std::uint64_t capacity, std::uint64_t floor = 0);
  // Ends every wait still suspended on it by throwing operation_aborted in it, posted to the
  // waiter's executor, which must still exist.
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  Account account();

  // `bytes`, but never more than the whole capacity, once they are free, within the
  // account's floor, or free and within its share; at once, without suspending, when they
  // are free and nobody waits, or within its floor, or free and within its share. Cancellation while it waits throws
  // operation_aborted and takes nothing. `account` must be one of this budget's.
  boost::asio::awaitable<Lease> acquire(std::uint64_t bytes, const Account& account = {});

  std::uint64_t capacity() const { return core_->capacity; }
  std::uint64_t floor() const { return core_->floor; }
  std::uint64_t in_use() const;
  // Waits currently suspended (for tests).
  std::size_t waiter_count() const;

 private:
  struct Core {
    Core(std::uint64_t cap, std::uint64_t least) : capacity(cap), floor(least) {}
    const std::uint64_t capacity;
    const std::uint64_t floor;
    mutable Mutex mu;
    std::uint64_t used KELP_GUARDED_BY(mu) = 0;
    // Every account alive, the one served longest ago first.
    std::list<Party*> parties KELP_GUARDED_BY(mu);
    bool anyone_waits() const KELP_REQUIRES(mu);
    // Whether `party` may take n bytes now; `in_turn` when no earlier wait comes first,
    // `own_turn` when no earlier wait of its own does.
    bool may_take(const Party& party, std::uint64_t n, bool in_turn, bool own_turn) const KELP_REQUIRES(mu);
  };
  // One account; listed in its budget's core from its making to its end.
  struct Party {
    explicit Party(std::shared_ptr<Core> c);
    ~Party();
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;
    const std::shared_ptr<Core> core;
    std::uint64_t held = 0;           // guarded by core->mu
    detail::WaitList waiters;         // guarded by core->mu
    std::list<Party*>::iterator pos;  // guarded by core->mu
  };
  static boost::asio::awaitable<Lease> take(std::shared_ptr<Party> party, std::uint64_t bytes);
  static void give_back(Party& party, std::uint64_t bytes);
  static void wake_next(Core& core, std::uint64_t room);

  std::shared_ptr<Core> core_;
  std::shared_ptr<Party> own_;
};

}  // namespace kelp::base
