#pragma once

// TaskGroup: a set of spawned coroutines whose results are collected in completion order.
// Each task runs on a strand of its own (so it may use a multi-threaded executor) with its
// own cancellation signal; abort_all() emits terminal cancellation on every running task,
// through that task's strand. Destroying the group aborts what still runs and does not wait:
// the tasks end on their own and their results are dropped.
//
// next() gives the results: a task's value; a task that ended with an exception other than
// the operation_aborted caused by abort_all() rethrows it from next(); tasks that ended
// because they were aborted are left out. next() is cancellable. Thread-safe.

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

#include "base/async/detail/wait_list.hpp"
#include "base/mutex.hpp"

namespace kelp::base {

template <class T>
class TaskGroup {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // What next() yields: the value (void tasks: true), or nothing once the group is empty.
  using Next = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  explicit TaskGroup(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), core_(std::make_shared<Core>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    abort_all();
    detail::Waiters ws;
    {
      MutexLock lock(core_->mu);
      core_->waiters.take_all(ws);
    }
    detail::complete_all(ws, boost::asio::error::operation_aborted);
  }

  void spawn(boost::asio::awaitable<T> task) {
    auto t = std::make_shared<Task>(boost::asio::make_strand(ex_));
    std::uint64_t id = 0;
    {
      MutexLock lock(core_->mu);
      id = core_->next_id++;
      core_->running.emplace(id, t);
    }
    auto done = [core = core_, t, id](std::exception_ptr e, auto&&... v) {
      // Runs on the task's strand, like the abort emits, so `finished` needs no lock.
      t->finished = true;
      detail::Waiters ws;
      {
        MutexLock lock(core->mu);
        core->running.erase(id);
        if (!(t->aborted && is_aborted(e))) {
          if (e) {
            core->done.emplace_back(std::in_place_index<1>, e);
          } else {
            core->done.emplace_back(std::in_place_index<0>, std::move(v)...);
          }
        }
        if (core->running.empty() || !core->done.empty()) core->waiters.take_all(ws);
      }
      detail::complete_all(ws);
      // co_spawn runs this handler inline on the strand and only afterwards tears down the
      // coroutine, whose cancellation state still points into t->signal. Keep the task alive
      // until the strand's next turn, after that teardown.
      boost::asio::post(t->strand, [keep = t] {});
    };
    boost::asio::co_spawn(
        t->strand, std::move(task),
        boost::asio::bind_cancellation_slot(t->signal.slot(),
                                            boost::asio::bind_executor(t->strand, std::move(done))));
  }

  // The next completion in completion order; empty once no task is left.
  boost::asio::awaitable<Next> next() {
    auto core = core_;
    auto* c = core.get();
    for (;;) {
      std::optional<Result> r;
      {
        MutexLock lock(c->mu);
        if (!c->done.empty()) {
          r = std::move(c->done.front());
          c->done.pop_front();
        } else if (c->running.empty()) {
          co_return Next{};
        }
      }
      if (r) {
        if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
        if constexpr (std::is_void_v<T>) {
          co_return true;
        } else {
          co_return std::move(std::get<0>(*r));
        }
      }
      auto ec = co_await detail::wait_on(core, c->mu, &c->waiters, [c]() KELP_REQUIRES(c->mu) {
        return !c->done.empty() || c->running.empty();
      });
      if (ec) detail::throw_aborted();
      if (co_await detail::cancel_requested()) detail::throw_aborted();
    }
  }

  // Tasks spawned and not yet returned by next().
  std::size_t size() const {
    MutexLock lock(core_->mu);
    return core_->running.size() + core_->done.size();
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
    for (auto& t : tasks) {
      boost::asio::post(t->strand, [t] {
        if (!t->finished) t->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

 private:
  using Result = std::variant<Value, std::exception_ptr>;

  struct Task {
    explicit Task(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // used on the strand only
    bool finished = false;                    // on the strand only
    bool aborted = false;                     // under the core's mutex
  };

  struct Core {
    mutable Mutex mu;
    std::uint64_t next_id KELP_GUARDED_BY(mu) = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Task>> running KELP_GUARDED_BY(mu);
    std::deque<Result> done KELP_GUARDED_BY(mu);
    detail::WaitList waiters KELP_GUARDED_BY(mu);
  };

  static bool is_aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Core> core_;
};

}  // namespace kelp::base
