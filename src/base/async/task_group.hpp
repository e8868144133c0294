#pragma once

// TaskGroup: a set of spawned coroutines, each under an id, whose ends are collected in
// completion order.
//
// Each task runs on a strand of its own (so it may use a multi-threaded executor) with its
// own cancellation signal. abort(id) and abort_all() emit terminal cancellation on the task,
// through its strand; a task that then ends with operation_aborted ended by that abort.
// Any other exception (operation_aborted included, when no abort asked for it) is a fault of
// the task and is rethrown from whichever call takes that end.
//
// Two ways to take ends, from the same queue:
// - next(): the values only; ends by an abort are skipped. For races and fan-outs.
// - next_ended() / try_next_ended(): every end with its task's id, an abort's without a
//   value. For an owner that keeps a record per task. wait() waits for such an end
//   without taking it.
//
// Destroying the group aborts what still runs and does not wait: the tasks end on their
// own and their ends are dropped. So what a task uses must outlive the runtime's threads,
// or be owned by the task. A Runtime waits for such tasks before it stops (see
// detail/abandoned_tasks.hpp). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/abandoned_tasks.hpp"
#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

template <class T>
class TaskGroup {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using Id = std::uint64_t;
  // What next() yields: the value (void tasks: true), or nothing once the group is empty.
  using Next = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  // One task's end.
  struct Ended {
    Id id;
    std::optional<Value> value;  // none: the task ended by an abort
  };

  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)), core_(std::make_shared<Core>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    abort_all();
    detail::Waiters ws;
    {
      MutexLock lock(core_->mu);
      if (!core_->running.empty()) {
        // Looked up only now: with nothing running, the executor's context may be gone.
        core_->abandoned = detail::abandoned_tasks_of(ex_);
        if (core_->abandoned) core_->abandoned->add(core_->running.size());
      }
      core_->waiters.take_all(ws);
    }
    detail::complete_all(ws, boost::asio::error::operation_aborted);
  }

  // Starts the task at once, on a strand of the group's executor; its id, counted from 1.
  Id spawn(boost::asio::awaitable<T> task) { return spawn_on(ex_, std::move(task)); }

  // The same, on a strand of `ex` (another context, say: see next_lane).
  Id spawn_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
    auto t = std::make_shared<Task>(boost::asio::make_strand(ex));
    Id id = 0;
    {
      MutexLock lock(core_->mu);
      id = core_->next_id++;
      core_->running.emplace(id, t);
    }
    auto done = [core = core_, t, id](std::exception_ptr e, std::optional<Value> v) {
      // Runs on the task's strand, like the abort emits, so `finished` needs no lock.
      t->finished = true;
      detail::Waiters ws;
      std::shared_ptr<detail::AbandonedTasks> abandoned;
      {
        MutexLock lock(core->mu);
        abandoned = core->abandoned;
        core->running.erase(id);
        if (!e) {
          core->done.push_back(End{id, std::move(v), nullptr});
        } else if (t->aborted && is_aborted(e)) {
          core->done.push_back(End{id, std::nullopt, nullptr});
        } else {
          core->done.push_back(End{id, std::nullopt, e});
        }
        core->waiters.take_all(ws);
      }
      detail::complete_all(ws);
      // co_spawn runs this handler inline on the strand and only afterwards tears down the
      // coroutine, whose cancellation state still points into t->signal. Keep the task alive
      // until the strand's next turn, after that teardown.
      boost::asio::post(t->strand, [keep = t] {});
      // Last: the Runtime may stop once this is counted, and the thread still finishes
      // this handler and the teardown behind it.
      if (abandoned) abandoned->ended();
    };
    boost::asio::co_spawn(
        t->strand, wrap(std::move(task)),
        boost::asio::bind_cancellation_slot(t->signal.slot(), boost::asio::bind_executor(t->strand, std::move(done))));
    return id;
  }

  // Aborts one task; nothing when it has ended already.
  void abort(Id id) {
    std::shared_ptr<Task> t;
    {
      MutexLock lock(core_->mu);
      auto it = core_->running.find(id);
      if (it == core_->running.end()) return;
      t = it->second;
      t->aborted = true;
    }
    emit_abort(t);
  }

  void abort_all() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      MutexLock lock(core_->mu);
      for (auto& [id, t] : core_->running) {
        t->aborted = true;
        tasks.push_back(t);
      }
    }
    for (auto& t : tasks) emit_abort(t);
  }

  // The next value in completion order, skipping ends by an abort; empty once no task is
  // left. Honours the caller's cancellation: throws operation_aborted and takes nothing.
  boost::asio::awaitable<Next> next() {
    for (;;) {
      std::optional<Ended> e = co_await next_ended();
      if (!e) co_return Next{};
      if (!e->value) continue;
      if constexpr (std::is_void_v<T>) {
        co_return true;
      } else {
        co_return std::move(*e->value);
      }
    }
  }

  // The next end in completion order; none once no task runs and every end was taken.
  // Honours the caller's cancellation: throws operation_aborted and takes nothing.
  boost::asio::awaitable<std::optional<Ended>> next_ended() {
    auto core = core_;
    for (;;) {
      if (auto e = try_next_ended()) co_return e;
      if (co_await wait_for_end(core)) co_return std::nullopt;
    }
  }

  // An end when one waits to be taken, without waiting.
  std::optional<Ended> try_next_ended() {
    End e;
    {
      MutexLock lock(core_->mu);
      if (core_->done.empty()) return std::nullopt;
      e = std::move(core_->done.front());
      core_->done.pop_front();
    }
    if (e.error) std::rethrow_exception(e.error);
    return Ended{e.id, std::move(e.value)};
  }

  // Completes once an end waits to be taken, or nothing runs, and takes nothing: a wait
  // that loses an `||` race loses no end, since the caller takes ends afterwards. Honours
  // the caller's cancellation: throws operation_aborted.
  boost::asio::awaitable<void> wait() {
    auto core = core_;
    {
      MutexLock lock(core->mu);
      if (!core->done.empty()) co_return;
    }
    (void)co_await wait_for_end(core);
  }

  // Tasks running, or ended and not yet taken.
  std::size_t size() const {
    MutexLock lock(core_->mu);
    return core_->running.size() + core_->done.size();
  }
  // Tasks that have not ended.
  std::size_t running() const {
    MutexLock lock(core_->mu);
    return core_->running.size();
  }

 private:
  struct Task {
    explicit Task(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // used on the strand only
    bool finished = false;                    // on the strand only
    bool aborted = false;                     // under the core's mutex
  };

  // An end as queued: a value, an abort (neither), or a fault.
  struct End {
    Id id = 0;
    std::optional<Value> value;
    std::exception_ptr error;
  };

  struct Core {
    mutable Mutex mu;
    Id next_id KELP_GUARDED_BY(mu) = 1;
    std::unordered_map<Id, std::shared_ptr<Task>> running KELP_GUARDED_BY(mu);
    std::deque<End> done KELP_GUARDED_BY(mu);
    detail::WaitList waiters KELP_GUARDED_BY(mu);
    // Set when the group went with tasks still running: each counts its end there.
    std::shared_ptr<detail::AbandonedTasks> abandoned KELP_GUARDED_BY(mu);
  };

  // Suspends until an end is queued or nothing runs; true when nothing runs and no end
  // is queued. Throws operation_aborted when the caller is cancelled.
  static boost::asio::awaitable<bool> wait_for_end(std::shared_ptr<Core> core) {
    Core* c = core.get();
    bool empty = false;
    auto ec = co_await detail::wait_on(core, c->mu, &c->waiters, [c, &empty]() KELP_REQUIRES(c->mu) {
      empty = c->done.empty() && c->running.empty();
      return !c->done.empty() || c->running.empty();
    });
    if (ec) detail::throw_aborted();
    if (co_await detail::cancel_requested()) detail::throw_aborted();
    co_return empty;
  }

  // The task's value as an optional, so that a task's result type need not be
  // default-constructible for co_spawn.
  static boost::asio::awaitable<std::optional<Value>> wrap(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Value{};
    } else {
      co_return co_await std::move(task);
    }
  }

  static bool is_aborted(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  static void emit_abort(const std::shared_ptr<Task>& t) {
    boost::asio::post(t->strand, [t] {
      if (!t->finished) t->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Core> core_;
};

}  // namespace kelp::base
