#include "base/async/notify.hpp"

namespace kelp::base {

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::~Notify() {
  // A wait still suspended here belongs to a task that outlived us; end it rather than
  // leave it hanging forever.
  detail::Waiters ws;
  {
    MutexLock lock(core_->mu);
    core_->waiters.take_all(ws);
  }
  detail::complete_all(ws, boost::asio::error::operation_aborted);
}

void Notify::notify_one() { give(*core_); }

void Notify::give(Core& core) {
  std::shared_ptr<detail::Waiter> w;
  {
    MutexLock lock(core.mu);
    w = core.waiters.pop();
    if (!w) core.permit = true;
  }
  if (w) w->complete({});
}

std::size_t Notify::waiter_count() const {
  MutexLock lock(core_->mu);
  return core_->waiters.size();
}

boost::asio::awaitable<void> Notify::notified() { return wait(core_); }

boost::asio::awaitable<void> Notify::wait(std::shared_ptr<Core> core) {
  Core* c = core.get();
  auto ec = co_await detail::wait_on(core, c->mu, &c->waiters, [c]() KELP_REQUIRES(c->mu) {
    if (!c->permit) return false;
    c->permit = false;
    return true;
  });
  if (ec) detail::throw_aborted();
  if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    // We hold the permit but our caller is gone: pass it on.
    Notify::give(*c);
    detail::throw_aborted();
  }
}

}  // namespace kelp::base
