// The trimmer task: gives the process's free memory (pooled buffers, malloc's
// free pages) back once no job has run for a quiet spell. Never while a
// download runs: the byte path keeps its buffers.

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/sleep.hpp"
#include "base/memory/free_memory.hpp"
#include "base/memory/quiet_trim.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

namespace {

// How long no job may have run before the free memory goes back. Long
// enough that a queue moving from one download to the next, or a user
// adding links one after another, keeps its buffers; short enough that an
// idle program is small again soon after its downloads end.
constexpr auto kQuietSpell = std::chrono::seconds(5);

}  // namespace

// Holds the manager only while it looks, as the scheduler does. Also woken
// every quiet spell while jobs run, to see that they still do.
boost::asio::awaitable<void> Manager::run_trimmer(std::weak_ptr<Manager> weak) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  base::QuietTrim trim(kQuietSpell, Clock::now());
  bool woken = false;
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const auto now = Clock::now();
    // A wake-up is a job that has just ended.
    if (woken || self->any_running()) trim.active(now);
    if (trim.take_due(now)) base::release_free_memory();
    auto notified = self->trim_wake_.notified();
    self.reset();
    const auto next = trim.next();
    if (!next) {
      co_await std::move(notified);
      woken = true;
      continue;
    }
    auto first = co_await (std::move(notified) || base::sleep_until(*next));
    woken = first.index() == 0;
  }
}

bool Manager::any_running() {
  base::MutexLock lock(state_mu_);
  return std::any_of(state_.items.begin(), state_.items.end(),
                     [](const Item& i) { return i.status == Status::Running; });
}

}  // namespace kelp::engine
