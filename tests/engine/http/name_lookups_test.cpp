// Name look-ups on their own threads, over a resolve function that the test
// holds up: shared look-ups, waiters that stop waiting, the thread cap.

#include "engine/http/name_lookups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Answer = NameLookups::Answer;

// A resolver whose names ending in ".stuck" answer only once released; it
// records every call.
class HeldResolver {
 public:
  Answer operator()(const std::string& host, std::uint16_t port) {
    std::unique_lock lock(mu_);
    calls_.push_back(host);
    changed_.notify_all();
    if (host.ends_with(".stuck")) changed_.wait(lock, [&] { return released_; });
    if (host == "throws") throw std::runtime_error("resolver broke");
    if (host == "fails") return IoError::other("Name or service not known");
    return NameLookups::Addresses{{boost::asio::ip::make_address("192.0.2.1"), port}};
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` calls were made; false after 30 s.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool released_ = false;
};

std::string text(const Answer& a) { return a ? a->front().address().to_string() : a.error().message(); }

bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NameLookups, WaitersThatStopGoAtOnceAndSharedNamesResolveOnce) {
  base::Runtime rt(1);
  HeldResolver resolver;
  {
    NameLookups lookups(2, [&](const std::string& h, std::uint16_t p) { return resolver(h, p); });
    auto look = [&](std::string host) {
      return boost::asio::co_spawn(rt.executor(), lookups.look_up(std::move(host), 80), boost::asio::use_future);
    };
    // Both threads wait on a silent server.
    auto first = look("a.stuck");
    auto second = look("b.stuck");
    ASSERT_TRUE(resolver.wait_calls(2));

    // A waiter whose look-up is under way, and one whose look-up is queued:
    // each ends as soon as it stops waiting, and the queue lets the second go.
    for (std::string host : {"a.stuck", "queued.example"}) {
      SCOPED_TRACE(host);
      const bool answered = base::block_on(rt, [&]() -> awaitable<bool> {
        auto r = co_await base::with_timeout(50ms, lookups.look_up(host, 80));
        co_return r.has_value();
      }());
      EXPECT_FALSE(answered);
    }
    EXPECT_EQ(lookups.queued(), 0u);

    // Many waiters for one name make one queued look-up.
    std::vector<std::future<Answer>> shared;
    for (int i = 0; i < 5; ++i) shared.push_back(look("shared.example"));
    ASSERT_TRUE(wait_until([&] { return lookups.queued() == 1; }));
    auto fails = look("fails");
    auto throws = look("throws");
    ASSERT_TRUE(wait_until([&] { return lookups.queued() == 3; }));

    resolver.release();
    EXPECT_EQ(text(first.get()), "192.0.2.1");
    EXPECT_EQ(text(second.get()), "192.0.2.1");
    for (auto& f : shared) EXPECT_EQ(text(f.get()), "192.0.2.1");
    EXPECT_EQ(text(fails.get()), "Name or service not known");
    EXPECT_EQ(text(throws.get()), "resolver broke");
  }
  // The queued name nobody waited for was never asked; the shared one once.
  auto calls = resolver.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a.stuck", "b.stuck", "fails", "shared.example", "throws"}));
}

TEST(NameLookups, QueuedWaitersEndWhenTheLookupsGo) {
  base::Runtime rt(1);
  HeldResolver resolver;
  std::future<Answer> queued;
  std::future<Answer> running;
  {
    NameLookups lookups(1, [&](const std::string& h, std::uint16_t p) { return resolver(h, p); });
    running = boost::asio::co_spawn(rt.executor(), lookups.look_up("x.stuck", 80), boost::asio::use_future);
    ASSERT_TRUE(resolver.wait_calls(1));
    queued = boost::asio::co_spawn(rt.executor(), lookups.look_up("next.example", 80), boost::asio::use_future);
    ASSERT_TRUE(wait_until([&] { return lookups.queued() == 1; }));
  }
  EXPECT_THROW(queued.get(), boost::system::system_error);
  // The look-up under way still answers its waiter.
  resolver.release();
  EXPECT_EQ(text(running.get()), "192.0.2.1");
}

}  // namespace
}  // namespace kelp::engine
