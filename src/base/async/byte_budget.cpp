#include "base/async/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace kelp::base {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : party_(std::move(other.party_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    party_ = std::move(other.party_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Lease::release() {
  if (!party_) return;
  ByteBudget::give_back(*party_, std::exchange(bytes_, 0));
  // Outside the budget's lock: this may be the account's last owner.
  party_.reset();
}

ByteBudget::Party::Party(std::shared_ptr<Core> c) : core(std::move(c)) {
  MutexLock lock(core->mu);
  pos = core->parties.insert(core->parties.end(), this);
}

ByteBudget::Party::~Party() {
  MutexLock lock(core->mu);
  core->parties.erase(pos);
}

bool ByteBudget::Core::anyone_waits() const {
  return std::any_of(parties.begin(), parties.end(), [](const Party* p) { return !p->waiters.empty(); });
}

bool ByteBudget::Core::may_take(const Party& party, std::uint64_t n, bool in_turn, bool own_turn) const {
  if (used + n <= capacity && in_turn) return true;
  if (!own_turn) return false;
  // Past the capacity only within the floor: bytes taken so are never more than the floor
  // of each account, whoever asked first.
  if (party.held + n <= floor) return true;
  if (used + n > capacity) return false;
  // Its share is counted among those that hold or ask, itself included: an account that
  // holds nothing and waits for nothing needs no room kept for it.
  const auto sharing = std::count_if(parties.begin(), parties.end(),
                                     [&](const Party* p) { return p == &party || p->held > 0 || !p->waiters.empty(); });
  const std::uint64_t share = capacity / static_cast<std::uint64_t>(sharing);
  return party.held + n <= share;
}

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t floor)
    : core_(std::make_shared<Core>(capacity, std::min(floor, capacity))), own_(std::make_shared<Party>(core_)) {}

ByteBudget::~ByteBudget() {
  // A wait still suspended here belongs to a task that outlived us; end it rather than
  // leave it hanging forever.
  detail::Waiters ws;
  {
    MutexLock lock(core_->mu);
    for (Party* p : core_->parties) p->waiters.take_all(ws);
  }
  detail::complete_all(ws, boost::asio::error::operation_aborted);
}

bool ByteBudget::Account::waiting() const {
  if (!party_) return false;
  MutexLock lock(party_->core->mu);
  return !party_->waiters.empty();
}

ByteBudget::Account ByteBudget::account() { return Account(std::make_shared<Party>(core_)); }

std::uint64_t ByteBudget::in_use() const {
  MutexLock lock(core_->mu);
  return core_->used;
}

std::size_t ByteBudget::waiter_count() const {
  MutexLock lock(core_->mu);
  std::size_t n = 0;
  for (const Party* p : core_->parties) n += p->waiters.size();
  return n;
}

boost::asio::awaitable<ByteBudget::Lease> ByteBudget::acquire(std::uint64_t bytes, const Account& account) {
  return take(account.party_ ? account.party_ : own_, bytes);
}

void ByteBudget::give_back(Party& party, std::uint64_t bytes) {
  Core& core = *party.core;
  {
    MutexLock lock(core.mu);
    core.used -= std::min(bytes, core.used);
    party.held -= std::min(bytes, party.held);
  }
  wake_next(core, 1);
}

// Wakes the first waiter of the waiting account that holds the fewest bytes, if any, when at
// least `room` bytes are free or it may take `room` within its share; it takes its bytes
// itself or waits again. That account goes to the end of the line, behind those that hold
// as much.
void ByteBudget::wake_next(Core& core, std::uint64_t room) {
  std::shared_ptr<detail::Waiter> w;
  {
    MutexLock lock(core.mu);
    auto best = core.parties.end();
    for (auto it = core.parties.begin(); it != core.parties.end(); ++it) {
      if (!(*it)->waiters.empty() && (best == core.parties.end() || (*it)->held < (*best)->held)) best = it;
    }
    if (best == core.parties.end() || !core.may_take(**best, room, true, true)) return;
    w = (*best)->waiters.pop();
    core.parties.splice(core.parties.end(), core.parties, best);
  }
  w->complete({});
}

boost::asio::awaitable<ByteBudget::Lease> ByteBudget::take(std::shared_ptr<Party> party, std::uint64_t bytes) {
  Core* c = party->core.get();
  Party* p = party.get();
  const std::uint64_t n = std::min(bytes, c->capacity);
  if (n == 0) co_return Lease();
  auto grant = [&]() KELP_REQUIRES(c->mu) {
    c->used += n;
    p->held += n;
  };
  // With room and nobody waiting, the bytes are taken without suspending: a wait that
  // completes at once still goes through the executor.
  if (co_await detail::cancel_requested()) detail::throw_aborted();
  {
    MutexLock lock(c->mu);
    if (c->may_take(*p, n, !c->anyone_waits(), p->waiters.empty())) {
      grant();
      co_return Lease(std::move(party), n);
    }
  }
  bool woken = false;
  for (;;) {
    bool taken = false;
    auto ec = co_await detail::wait_on(party, c->mu, &p->waiters, [&, c]() KELP_REQUIRES(c->mu) {
      // A newcomer queues behind those already waiting; one that was woken had its turn.
      if (c->may_take(*p, n, woken || !c->anyone_waits(), woken || p->waiters.empty())) {
        grant();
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
      if (c->may_take(*p, n, true, true)) {
        grant();
        taken = true;
      }
    }
    if (taken) {
      // One give-back may have freed room for more than this wait.
      wake_next(*c, n);
      co_return Lease(std::move(party), n);
    }
    woken = true;
  }
}

}  // namespace kelp::base
