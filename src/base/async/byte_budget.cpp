#include "base/async/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace kelp::base {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Lease::release() {
  if (!core_) return;
  ByteBudget::give_back(*core_, std::exchange(bytes_, 0));
  core_.reset();
}

ByteBudget::ByteBudget(std::uint64_t capacity) : core_(std::make_shared<Core>(capacity)) {}

ByteBudget::~ByteBudget() {
  // A wait still suspended here belongs to a task that outlived us; end it rather than
  // leave it hanging forever.
  detail::Waiters ws;
  {
    MutexLock lock(core_->mu);
    core_->first.take_all(ws);
    core_->waiters.take_all(ws);
  }
  detail::complete_all(ws, boost::asio::error::operation_aborted);
}

std::uint64_t ByteBudget::in_use() const {
  MutexLock lock(core_->mu);
  return core_->used;
}

std::size_t ByteBudget::waiter_count() const {
  MutexLock lock(core_->mu);
  return core_->first.size() + core_->waiters.size();
}

boost::asio::awaitable<ByteBudget::Lease> ByteBudget::acquire(std::uint64_t bytes, bool first) {
  return take(core_, bytes, first);
}

void ByteBudget::give_back(Core& core, std::uint64_t bytes) {
  {
    MutexLock lock(core.mu);
    core.used -= std::min(bytes, core.used);
  }
  wake_next(core, 1);
}

// Wakes the first waiter, if any, when at least `room` bytes are free; it takes its bytes
// itself or waits again.
void ByteBudget::wake_next(Core& core, std::uint64_t room) {
  std::shared_ptr<detail::Waiter> w;
  {
    MutexLock lock(core.mu);
    if (core.capacity - core.used >= room) w = core.first.empty() ? core.waiters.pop() : core.first.pop();
  }
  if (w) w->complete({});
}

boost::asio::awaitable<ByteBudget::Lease> ByteBudget::take(std::shared_ptr<Core> core, std::uint64_t bytes,
                                                           bool first) {
  Core* c = core.get();
  detail::WaitList* line = first ? &c->first : &c->waiters;
  const std::uint64_t n = std::min(bytes, c->capacity);
  if (n == 0) co_return Lease();
  // With room and nobody waiting ahead, the bytes are taken without suspending: a wait that
  // completes at once still goes through the executor.
  if (co_await detail::cancel_requested()) detail::throw_aborted();
  {
    MutexLock lock(c->mu);
    if (c->ahead_of(first) && c->used + n <= c->capacity) {
      c->used += n;
      co_return Lease(core, n);
    }
  }
  bool woken = false;
  for (;;) {
    bool taken = false;
    auto ec = co_await detail::wait_on(core, c->mu, line, [&, c]() KELP_REQUIRES(c->mu) {
      // A newcomer queues behind those already waiting; one that was woken had its turn.
      if ((woken || c->ahead_of(first)) && c->used + n <= c->capacity) {
        c->used += n;
        taken = true;
      }
      return taken;
    });
    if (ec) detail::throw_aborted();
    if (!taken) {
      // Woken by a give-back.
      if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        wake_next(*c, 1);
        detail::throw_aborted();
      }
      MutexLock lock(c->mu);
      if (c->used + n <= c->capacity) {
        c->used += n;
        taken = true;
      }
    }
    if (taken) {
      // One give-back may have freed room for more than this wait.
      wake_next(*c, n);
      co_return Lease(core, n);
    }
    woken = true;
  }
}

}  // namespace kelp::base
