#pragma once
// TaskSet: the job's running range tasks, each under an id, so that the loop
// can abort the tasks of one route and learn which task ended.
//
// Each task runs on a strand of its own with its own cancellation signal; an
// abort is a terminal cancellation emitted on that strand. next() yields the
// id of each ended task with its value, or with nothing when it ended by an
// abort; an exception other than that abort is a bug and rethrows from
// next(). Destroying the set aborts what still runs without waiting; the
// tasks end on their own.
//
// Used by one job task: spawn, abort and next are called from it alone; the
// completions come from the tasks' strands.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/notify.hpp"
#include "base/mutex.hpp"

namespace kelp::engine {

template <class T>
class TaskSet {
 public:
  struct Ended {
    std::uint64_t id;
    std::optional<T> value;  // none: the task was aborted
  };

  explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)), core_(std::make_shared<Core>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  std::uint64_t spawn(boost::asio::awaitable<T> task) {
    auto t = std::make_shared<Task>(boost::asio::make_strand(ex_));
    const std::uint64_t id = next_id_++;
    {
      base::MutexLock lock(core_->mu);
      core_->running.emplace(id, t);
    }
    auto done = [core = core_, t, id](std::exception_ptr e, std::optional<T> v) {
      // On the task's strand, like the abort's emit, so `finished` needs no lock.
      t->finished = true;
      {
        base::MutexLock lock(core->mu);
        core->running.erase(id);
        if (e && !is_aborted(e)) {
          core->failed = e;
        }
        core->done.push_back(Ended{id, e ? std::nullopt : std::move(v)});
      }
      core->wake.notify_one();
    };
    boost::asio::co_spawn(t->strand, wrap(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              t->signal.slot(), boost::asio::bind_executor(t->strand, std::move(done))));
    return id;
  }

  // Aborts one task; nothing when it has ended already.
  void abort(std::uint64_t id) {
    std::shared_ptr<Task> t;
    {
      base::MutexLock lock(core_->mu);
      auto it = core_->running.find(id);
      if (it == core_->running.end()) return;
      t = it->second;
    }
    emit_abort(t);
  }

  void abort_all() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      base::MutexLock lock(core_->mu);
      for (auto& [id, t] : core_->running) tasks.push_back(t);
    }
    for (auto& t : tasks) emit_abort(t);
  }

  // The next ended task; none once no task runs and every end was taken.
  // Cancellable.
  boost::asio::awaitable<std::optional<Ended>> next() {
    auto core = core_;
    for (;;) {
      {
        base::MutexLock lock(core->mu);
        if (core->failed) std::rethrow_exception(std::exchange(core->failed, nullptr));
        if (!core->done.empty()) {
          Ended e = std::move(core->done.front());
          core->done.pop_front();
          co_return e;
        }
        if (core->running.empty()) co_return std::nullopt;
      }
      co_await core->wake.notified();
    }
  }

  // An ended task when one is waiting to be taken, without waiting.
  std::optional<Ended> try_next() {
    base::MutexLock lock(core_->mu);
    if (core_->failed) std::rethrow_exception(std::exchange(core_->failed, nullptr));
    if (core_->done.empty()) return std::nullopt;
    Ended e = std::move(core_->done.front());
    core_->done.pop_front();
    return e;
  }

  // Completes once an ended task waits to be taken (or nothing runs), and
  // takes nothing: a wait that loses an `||` race loses no task's end, since
  // the caller takes ends with try_next() afterwards. Cancellable.
  boost::asio::awaitable<void> wait() {
    auto core = core_;
    for (;;) {
      {
        base::MutexLock lock(core->mu);
        if (core->failed || !core->done.empty() || core->running.empty()) co_return;
      }
      co_await core->wake.notified();
    }
  }

  // Tasks running or ended and not yet taken by next().
  std::size_t size() const {
    base::MutexLock lock(core_->mu);
    return core_->running.size() + core_->done.size();
  }
  std::size_t running() const {
    base::MutexLock lock(core_->mu);
    return core_->running.size();
  }

 private:
  struct Task {
    explicit Task(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // on the strand only
    bool finished = false;                    // on the strand only
  };
  struct Core {
    mutable base::Mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<Task>> running KELP_GUARDED_BY(mu);
    std::deque<Ended> done KELP_GUARDED_BY(mu);
    std::exception_ptr failed KELP_GUARDED_BY(mu);
    base::Notify wake;
  };

  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  static bool is_aborted(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
      return s.code() == boost::asio::error::operation_aborted;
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
  std::uint64_t next_id_ = 1;  // the job task alone
};

}  // namespace kelp::engine
