#include "engine/download/read_limits.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// Far from the clock's epoch, and every limiter made at it: none has credit.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

SharedLimiter limiter_at(std::uint64_t rate) { return rate ? std::make_shared<RateLimiter>(rate, t0) : nullptr; }

// A download with a global limit of `global` over a route with limits `own`
// and `via`; 0 = none (no limiter at all for the global and the via).
struct Chain {
  Chain(std::uint64_t global, std::uint64_t own, std::uint64_t via) {
    config.limiter = limiter_at(global);
    route.limiter = std::make_shared<RateLimiter>(own, t0);
    route.via = limiter_at(via);
    download.emplace(config);
    read.emplace(*download, route);
  }
  JobConfig config;
  Route route = Route::system_default();
  std::optional<DownloadLimits> download;
  std::optional<ReadLimits> read;
};

TEST(ReadLimits, EachLimitIsAskedWhenTheOneBeforeItLetsTheBytesGo) {
  struct Case {
    std::uint64_t global, own, via;
    std::optional<Clock::duration> until;  // of 100 kB at t0
    Clock::duration own_next;              // where the route's limiter stands then
  };
  // At 1 MB/s 100 kB take 100 ms; a limiter asked later than it was made has
  // up to 50 ms of credit.
  const Case cases[] = {
      {0, 0, 0, std::nullopt, 0ms},
      {1'000'000, 0, 0, 100ms, 0ms},
      // The route counts the bytes from when the global limit lets them go.
      {1'000'000, 2'000'000, 0, 100ms, 100ms},
      {2'000'000, 1'000'000, 0, 100ms, 100ms},
      {0, 1'000'000, 0, 100ms, 100ms},
      {0, 2'000'000, 1'000'000, 100ms, 50ms},
      {2'000'000, 0, 1'000'000, 100ms, 0ms},
  };
  for (const Case& c : cases) {
    Chain chain(c.global, c.own, c.via);
    const auto until = chain.read->reserve(100'000, t0);
    ASSERT_EQ(until.has_value(), c.until.has_value()) << c.global << " " << c.own << " " << c.via;
    if (until) EXPECT_EQ(*until - t0, *c.until) << c.global << " " << c.own << " " << c.via;
    EXPECT_EQ(chain.route.limiter->next() - t0, c.own_next) << c.global << " " << c.own << " " << c.via;
  }
}

TEST(ReadLimits, ARefundGoesBackAlongTheWholeChain) {
  Chain chain(1'000'000, 1'000'000, 1'000'000);
  // The route's are asked at 300 ms, with the credit of limiters idle till then.
  EXPECT_EQ(chain.read->reserve(300'000, t0), t0 + 550ms);
  chain.read->refund(100'000, t0);
  EXPECT_EQ(chain.config.limiter->next(), t0 + 200ms);
  EXPECT_EQ(chain.route.limiter->next(), t0 + 450ms);
  EXPECT_EQ(chain.route.via->next(), t0 + 450ms);
}

TEST(ReadLimits, TheRateIsTheLowestSetAndFollowsChanges) {
  struct Case {
    std::uint64_t global, own, via, download, read;
  };
  for (const Case& c : {Case{0, 0, 0, 0, 0}, Case{500, 0, 0, 500, 500}, Case{0, 300, 0, 0, 300},
                        Case{500, 300, 700, 500, 300}, Case{500, 0, 200, 500, 200}}) {
    Chain chain(c.global, c.own, c.via);
    EXPECT_EQ(chain.download->rate(), c.download) << c.global << " " << c.own << " " << c.via;
    EXPECT_EQ(DownloadLimits::rate_of(chain.config), c.download) << c.global << " " << c.own << " " << c.via;
    EXPECT_EQ(chain.read->rate(), c.read) << c.global << " " << c.own << " " << c.via;
  }
  Chain chain(500, 0, 0);
  chain.config.limiter->set_rate(0);
  EXPECT_EQ(chain.read->rate(), 0u);
}

TEST(ReadLimits, MemoryComesFromTheBudgetOnTheDownloadsOwnAccount) {
  base::Runtime rt(1);
  EXPECT_EQ(base::block_on(rt, Chain(0, 0, 0).read->lease(1000)).bytes(), 0u);

  auto budget = std::make_shared<base::ByteBudget>(1000);
  JobConfig config;
  config.batch_budget = budget;
  const DownloadLimits first(config);
  const DownloadLimits second(config);
  std::optional<base::ByteBudget::Lease> held = base::block_on(rt, first.lease(1000));
  EXPECT_EQ(budget->in_use(), 1000u);
  // More than its share, half the budget while the first holds the rest: it waits.
  auto waiting = boost::asio::co_spawn(rt.executor(), second.lease(600), boost::asio::use_future);
  auto waits = [&] {
    return base::block_on(rt, [&]() -> boost::asio::awaitable<bool> { co_return second.memory_waits(); }());
  };
  EXPECT_TRUE(waits());
  EXPECT_FALSE(first.memory_waits());
  held.reset();
  EXPECT_EQ(waiting.get().bytes(), 600u);
  EXPECT_FALSE(second.memory_waits());
}

}  // namespace
}  // namespace kelp::engine
