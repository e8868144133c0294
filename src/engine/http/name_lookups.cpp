/*
 * Runs a blocking resolve function on detached threads and hands each answer to the coroutines
 * awaiting it. A caller joins or creates the Lookup for its key and suspends on a reply; a worker
 * takes the front of the queue, resolves without holding the mutex, then sends the answer to the
 * waiters. Callers and workers share one State through shared_ptr, so a thread still inside
 * resolve can outlive the NameLookups object. Nothing is cached: an entry leaves the map once its
 * answer is in.
 */
#include "engine/http/name_lookups.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/reply.hpp"
#include "engine/http/resolver.hpp"

namespace kelp::engine {

namespace {

using Key = std::pair<std::string, std::uint16_t>;

// Apart from the key, which stays fixed once queued, the fields are read and written under the
// State's mutex.
struct Lookup {
  Key key;
  std::list<base::ReplySender<NameLookups::Answer>> waiters;
  std::list<std::shared_ptr<Lookup>>::iterator queued;  // while not started
  bool started = false;
  bool answered = false;
};

}  // namespace

struct NameLookups::State : std::enable_shared_from_this<NameLookups::State> {
  State(std::size_t cap, Resolve r) : max_threads(cap), resolve(std::move(r)) {}

  const std::size_t max_threads;
  const Resolve resolve;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::list<std::shared_ptr<Lookup>> queue;       // guarded by mutex
  std::map<Key, std::shared_ptr<Lookup>> by_key;  // queued or under way; guarded by mutex
  std::size_t threads = 0;                        // guarded by mutex
  std::size_t idle = 0;                           // guarded by mutex
  bool stopping = false;                          // guarded by mutex

  // Where a waiter stands, for leave().
  struct Ticket {
    std::shared_ptr<Lookup> lookup;
    std::list<base::ReplySender<Answer>>::iterator waiter;
  };

  Ticket join(Key key, base::ReplySender<Answer> tx) {
    std::lock_guard lock(mutex);
    auto& lookup = by_key[key];
    if (!lookup) {
      lookup = std::make_shared<Lookup>();
      lookup->key = std::move(key);
      lookup->queued = queue.insert(queue.end(), lookup);
      // Idle threads are weighed against the whole queue, as a woken one counts as idle until it
      // runs: with one idle, the first queued look-up wakes it (1 > 1 is false), and a second
      // starts a thread (2 > 1).
      if (queue.size() > idle && threads < max_threads) {
        ++threads;
        std::thread([self = shared_from_this()] { self->work(); }).detach();
      } else {
        wake.notify_one();
      }
    }
    lookup->waiters.push_back(std::move(tx));
    return Ticket{lookup, std::prev(lookup->waiters.end())};
  }

  // The waiter is done, answered or not. A queued look-up left without
  // waiters is dropped; one under way keeps its thread until it ends.
  void leave(const Ticket& ticket) {
    // Declared before the lock, so the sender is destroyed only after the mutex is released.
    std::optional<base::ReplySender<Answer>> gone;
    std::lock_guard lock(mutex);
    Lookup& lookup = *ticket.lookup;
    // The list has been moved out by then, so the ticket's iterator must not be used on it.
    if (lookup.answered) return;
    gone.emplace(std::move(*ticket.waiter));
    lookup.waiters.erase(ticket.waiter);
    if (!lookup.waiters.empty() || lookup.started) return;
    queue.erase(lookup.queued);
    by_key.erase(lookup.key);
  }

  void work() {
    pthread_setname_np(pthread_self(), "kelp-lookup");
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) {
        --threads;
        return;
      }
      std::shared_ptr<Lookup> lookup = std::move(queue.front());
      queue.pop_front();
      lookup->started = true;
      lock.unlock();
      std::optional<Answer> answer;
      try {
        answer.emplace(resolve(lookup->key.first, lookup->key.second));
      } catch (const std::exception& e) {
        answer.emplace(IoError::other(e.what()));
      }
      lock.lock();
      // Erased in the same locked step that takes the waiters, so a later call for this key queues
      // a new look-up instead of joining one already answered.
      by_key.erase(lookup->key);
      lookup->answered = true;
      auto waiters = std::move(lookup->waiters);
      lock.unlock();
      for (auto& tx : waiters) tx.send(*answer);
      waiters.clear();
      lock.lock();
    }
  }
};

NameLookups::NameLookups(std::size_t threads, Resolve resolve)
    : state_(std::make_shared<State>(std::max<std::size_t>(threads, 1), std::move(resolve))) {}

NameLookups::~NameLookups() {
  // Their waiters end with operation_aborted once the senders go, after the lock.
  std::list<base::ReplySender<Answer>> dropped;
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  // Only queued look-ups are dropped; one under way still answers its waiters, and its thread then
  // sees stopping and ends.
  for (auto& lookup : state_->queue) {
    lookup->answered = true;
    state_->by_key.erase(lookup->key);
    dropped.splice(dropped.end(), lookup->waiters);
  }
  state_->queue.clear();
  state_->wake.notify_all();
}

boost::asio::awaitable<NameLookups::Answer> NameLookups::look_up(std::string host, std::uint16_t port) {
  auto [tx, rx] = base::make_reply<Answer>();
  // Leaves the look-up on return, on a throw and when the coroutine frame is destroyed.
  struct Leave {
    std::shared_ptr<State> state;
    State::Ticket ticket;
    ~Leave() { state->leave(ticket); }
  } leave{state_, state_->join(Key(std::move(host), port), std::move(tx))};
  auto answer = co_await rx.receive();
  // Nothing: cancelled while waiting.
  if (!answer) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*answer);
}

std::size_t NameLookups::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

NameLookups& name_lookups() {
  // Never destroyed: at exit a look-up may still wait on a silent server.
  static auto* lookups = new NameLookups(kLookupThreads, system_resolve);
  return *lookups;
}

}  // namespace kelp::engine
