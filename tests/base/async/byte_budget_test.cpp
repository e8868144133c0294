#include "base/async/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"

namespace kelp::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using Lease = ByteBudget::Lease;

// One runtime thread: a coroutine spawned before a block_on() has reached its first
// suspension when the block_on() body runs.
awaitable<std::size_t> waiters_of(const ByteBudget& b) { co_return b.waiter_count(); }

TEST(ByteBudget, LeasesCountUntilTheyGoAndAnAskIsNeverMoreThanTheWhole) {
  bool ran = false;
  Runtime rt(1);
  ByteBudget budget(100);
  block_on(rt, [&]() -> awaitable<void> {
    boost::asio::post(co_await boost::asio::this_coro::executor, [&] { ran = true; });
    Lease a = co_await budget.acquire(60);
    // With room, the bytes are taken without going through the executor.
    EXPECT_FALSE(ran);
    EXPECT_EQ(a.bytes(), 60u);
    Lease moved = std::move(a);
    EXPECT_EQ(budget.in_use(), 60u);
    moved = Lease();
    EXPECT_EQ(budget.in_use(), 0u);
    Lease whole = co_await budget.acquire(1000);
    EXPECT_EQ(whole.bytes(), 100u);
    Lease none = co_await budget.acquire(0);
    EXPECT_EQ(none.bytes(), 0u);
  }());
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, WaitsAreWokenInTheirOrderByLeasesGoneOnAPlainThread) {
  Runtime rt(1);
  ByteBudget budget(100);
  std::optional<Lease> held = block_on(rt, budget.acquire(100));
  std::vector<int> order;
  std::vector<std::future<Lease>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(boost::asio::co_spawn(
        rt.executor(),
        [&, i]() -> awaitable<Lease> {
          Lease l = co_await budget.acquire(50);
          order.push_back(i);
          co_return l;
        },
        boost::asio::use_future));
  }
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 3u);
  // As a disk writer gives a batch back: one give-back wakes as many as it has room for.
  std::thread([&] { held.reset(); }).join();
  Lease first = waits[0].get();
  Lease second = waits[1].get();
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 1u);
  std::thread([&] { first.release(); }).join();
  Lease third = waits[2].get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  second.release();
  third.release();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, ALargeAskIsNotPassedOverBySmallOnesThatWouldFit) {
  Runtime rt(1);
  ByteBudget budget(100);
  std::optional<Lease> a = block_on(rt, budget.acquire(60));
  std::optional<Lease> b = block_on(rt, budget.acquire(40));
  auto large = boost::asio::co_spawn(rt.executor(), budget.acquire(100), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 1u);
  // Woken, the large ask does not fit yet and waits again, still first.
  b.reset();
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 1u);
  auto small = boost::asio::co_spawn(rt.executor(), budget.acquire(30), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 2u);
  EXPECT_EQ(budget.in_use(), 60u);
  a.reset();
  Lease got = large.get();
  EXPECT_EQ(got.bytes(), 100u);
  got.release();
  EXPECT_EQ(small.get().bytes(), 30u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, BytesGivenBackGoToTheWaitingAccountThatHoldsTheFewestThenToTheOneServedLongestAgo) {
  Runtime rt(1);
  ByteBudget budget(40);
  ByteBudget::Account a = budget.account();
  ByteBudget::Account b = budget.account();
  ByteBudget::Account c = budget.account();
  std::optional<Lease> a1 = block_on(rt, budget.acquire(10, a));
  std::optional<Lease> a2 = block_on(rt, budget.acquire(10, a));
  std::optional<Lease> b1 = block_on(rt, budget.acquire(10, b));
  std::optional<Lease> c1 = block_on(rt, budget.acquire(10, c));
  std::vector<std::string> order;
  std::vector<std::future<Lease>> waits;
  auto ask = [&](std::string tag, const ByteBudget::Account& account) {
    waits.push_back(boost::asio::co_spawn(
        rt.executor(),
        [&, tag, account]() -> awaitable<Lease> {
          Lease l = co_await budget.acquire(10, account);
          order.push_back(tag);
          co_return l;
        },
        boost::asio::use_future));
  };
  // a asks first, but holds the most.
  ask("a", a);
  ask("b", b);
  ask("c", c);
  ask("b2", b);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 4u);
  EXPECT_TRUE(a.waiting() && b.waiting() && c.waiting());
  EXPECT_FALSE(ByteBudget::Account().waiting());
  // Each give-back serves one wait. Now a holds 20, b 0, c 10.
  b1.reset();
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 3u);
  // a 10, b 10, c 10: a and c have not been served, and a is the older account.
  a1.reset();
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 2u);
  // a 10, b 10, c 10: b was served more lately than c.
  a2.reset();
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 1u);
  EXPECT_FALSE(a.waiting() || c.waiting());
  EXPECT_TRUE(b.waiting());  // b2
  c1.reset();
  for (auto& w : waits) w.get();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "b2"}));
  EXPECT_FALSE(b.waiting());
  EXPECT_EQ(budget.in_use(), 0u);
}

// The floor. Some accounts take what they can, one after the other, and give nothing back
// (downloads on hung disks); each of the others is then served at once up to its floor,
// whatever the others hold and however many they are, and beyond it waits only for its own
// bytes to come back, as a disk that writes gives them. What all hold stays within the
// capacity and each account's floor.
TEST(ByteBudget, AnAccountIsServedAtOnceUpToItsFloorWhateverTheOthersHold) {
  constexpr std::uint64_t kCapacity = 1200;
  constexpr std::uint64_t kFloor = 200;
  constexpr std::uint64_t kBatch = 100;
  struct Case {
    const char* what;
    int stuck;    // accounts that take what they can, one after the other, and keep it
    int healthy;  // accounts that ask after them
  };
  const Case cases[] = {
      {"one hung, one healthy", 1, 1},
      {"one slow, three healthy", 1, 3},
      {"two hung one after the other, one healthy", 2, 1},
      {"four hung one after the other, one healthy", 4, 1},
      {"six hung one after the other, two healthy", 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(1);
    ByteBudget budget(kCapacity, kFloor);
    std::vector<std::future<Lease>> parked;
    // A lease when the ask is served without waiting; else the ask stays parked.
    auto at_once = [&](const ByteBudget::Account& account) -> std::optional<Lease> {
      auto f = boost::asio::co_spawn(rt.executor(), budget.acquire(kBatch, account), boost::asio::use_future);
      (void)block_on(rt, waiters_of(budget));
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return f.get();
      parked.push_back(std::move(f));
      return std::nullopt;
    };
    std::vector<ByteBudget::Account> accounts;
    std::vector<Lease> kept;
    for (int i = 0; i < c.stuck; ++i) {
      accounts.push_back(budget.account());
      while (auto l = at_once(accounts.back())) kept.push_back(std::move(*l));
    }
    // The first took the capacity; each after it, alone past it, only its floor.
    ASSERT_EQ(budget.in_use(), kCapacity + static_cast<std::uint64_t>(c.stuck - 1) * kFloor);
    std::vector<std::vector<Lease>> held(static_cast<std::size_t>(c.healthy));
    for (auto& mine : held) {
      accounts.push_back(budget.account());
      for (std::uint64_t got = 0; got < kFloor; got += kBatch) {
        auto l = at_once(accounts.back());
        ASSERT_TRUE(l) << "served " << got << " of its floor of " << kFloor;
        mine.push_back(std::move(*l));
      }
    }
    EXPECT_LE(budget.in_use(), kCapacity + accounts.size() * kFloor);
    // Past its floor an account waits, and one of its own batches written serves it.
    for (std::size_t h = 0; h < held.size(); ++h) {
      const auto& account = accounts[static_cast<std::size_t>(c.stuck) + h];
      EXPECT_FALSE(at_once(account));
      EXPECT_TRUE(account.waiting());
      held[h].pop_back();
      EXPECT_EQ(block_on(rt, waiters_of(budget)), static_cast<std::size_t>(c.stuck));
      EXPECT_FALSE(account.waiting());
      ASSERT_EQ(parked.back().wait_for(std::chrono::seconds(0)), std::future_status::ready);
      held[h].push_back(parked.back().get());
      parked.pop_back();
    }
    // The stuck ones still wait, each past its floor.
    for (int i = 0; i < c.stuck; ++i) EXPECT_TRUE(accounts[static_cast<std::size_t>(i)].waiting());
    held.clear();
    kept.clear();
    for (auto& f : parked) f.get().release();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// Within the capacity an account below its share, the capacity divided among the accounts
// that hold or ask, takes free bytes before an earlier wait of another account, which
// needs more than is free.
TEST(ByteBudget, AnAccountBelowItsShareTakesFreeBytesBeforeOthersWaits) {
  Runtime rt(1);
  ByteBudget budget(100);
  ByteBudget::Account a = budget.account();
  ByteBudget::Account b = budget.account();
  std::optional<Lease> a1 = block_on(rt, budget.acquire(70, a));
  auto large = boost::asio::co_spawn(rt.executor(), budget.acquire(40, a), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 1u);
  // b's share is 50: 30 of it come at once, past a's wait.
  Lease b1 = block_on(rt, budget.acquire(30, b));
  EXPECT_EQ(budget.in_use(), 100u);
  b1.release();
  a1.reset();
  EXPECT_EQ(large.get().bytes(), 40u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, ACancelledWaitTakesNothingAndPassesAWakeOn) {
  Runtime rt(1);
  ByteBudget budget(10);
  Notify other;
  block_on(rt, [&]() -> awaitable<void> {
    Lease all = co_await budget.acquire(10);
    other.notify_one();
    auto r = co_await (budget.acquire(5) || other.notified());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(budget.waiter_count(), 0u);
    EXPECT_EQ(budget.in_use(), 10u);
  }());
  EXPECT_EQ(budget.in_use(), 0u);

  // Woken and cancelled before it resumes: the wake goes on to the next wait.
  std::optional<Lease> held = block_on(rt, budget.acquire(10));
  boost::asio::cancellation_signal cancel;
  auto cancelled = boost::asio::co_spawn(rt.executor(), budget.acquire(10),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  auto next = boost::asio::co_spawn(rt.executor(), budget.acquire(10), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(budget)), 2u);
  boost::asio::post(rt.executor(), [&] {
    held.reset();
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  EXPECT_EQ(next.get().bytes(), 10u);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, DestructionEndsTheWaitsAndALeaseMayOutliveIt) {
  Runtime rt(1);
  std::optional<ByteBudget> budget(std::in_place, 10);
  std::optional<Lease> held = block_on(rt, budget->acquire(10));
  auto waiting = boost::asio::co_spawn(rt.executor(), budget->acquire(1), boost::asio::use_future);
  EXPECT_EQ(block_on(rt, waiters_of(*budget)), 1u);
  budget.reset();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  held.reset();
}

awaitable<void> churn(ByteBudget& budget, ByteBudget::Account account, std::atomic<std::uint64_t>& most, int count) {
  for (int i = 0; i < count; ++i) {
    Lease l = co_await budget.acquire(3, account);
    std::uint64_t seen = budget.in_use();
    std::uint64_t before = most.load();
    while (seen > before && !most.compare_exchange_weak(before, seen)) {
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

TEST(ByteBudget, ManyTasksOnManyThreadsNeverHoldMoreThanTheWholeAndEachFloor) {
  Runtime rt(4);
  ByteBudget budget(10, 3);
  std::atomic<std::uint64_t> most{0};
  // Three accounts and the budget's own: none is left waiting for good.
  std::vector<ByteBudget::Account> accounts{budget.account(), budget.account(), budget.account(), {}};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                          churn(budget, accounts[t % accounts.size()], most, 500),
                                          boost::asio::use_future));
  }
  for (auto& f : tasks) f.get();
  // Three asks of 3 fill the whole; beyond it, only asks within their floor are served,
  // 3 for each of the four accounts.
  EXPECT_LE(most.load(), 10u + 4u * 3u);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiter_count(), 0u);
}

}  // namespace
}  // namespace kelp::base
