#pragma once

// Runtime: a shared io_context run by a fixed set of threads, and lanes, io_contexts of one
// thread each, for the program, tests and tools. block_on() runs a coroutine on the shared
// context from a plain thread and waits for its result.
//
// What a task uses must outlive the runtime's threads. A task may still run after the code
// that started it has moved on (one aborted and not yet ended, one spawned on its own), up
// to the moment ~Runtime has joined the threads. So whatever a task reaches by reference is
// declared before the Runtime (which then goes first) or shared with the task. Tasks should
// have ended by then: a wait still suspended when the Runtime goes is never resumed, and
// waking it afterwards (a Notify destroyed after its Runtime, say) posts to a context that
// is gone.
//
// Cancellation, the one rule for every asynchronous operation here and above: a task is
// cancelled through the slot it was spawned with (TaskGroup's abort, the loser of `a || b`,
// with_timeout and StallWatch at their limits). A coroutine lets terminal cancellation
// through and no other (asio's default). Once it has come, every co_await throws
// operation_aborted (boost::system::system_error): one not yet started before it starts,
// one already suspended as it ends. Expected failures (a refused connection, an error
// answer, a full disk) come back as values and never stand for a cancellation, so a caller
// never looks at its cancellation state after a failed value to learn whether it was
// aborted. The one primitive that cannot throw there, ReplyReceiver::receive, says so, and
// an operation built on it throws in its place.
//
// A coroutine that races operations with `||` or `&&` (with_timeout and StallWatch
// included) runs on a strand or a lane: the branches share one cancellation state and
// must never complete on two threads at once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/detail/abandoned_tasks.hpp"

namespace kelp::base {

class Runtime {
 public:
  // The shared context's threads. It runs everything but the byte-moving work
  // (the manager, each job's loop and probe, the bridge), which wakes rarely;
  // its threads share one run queue and reactor and take their locks on every
  // completion.
  static std::size_t default_threads() { return 2; }

  // Lanes: single-threaded contexts for the work that moves a download's
  // bytes (a range task, its socket and its TLS decryption), handed out in
  // turn by next_lane(). A lane takes no lock shared with other threads on a
  // completion and wakes nobody. Half the logical cores, at least one: a
  // download needs cores besides, for the disk writer and whatever runs beside
  // it. Over 2 GiB of loopback TLS on 8 cores, 4 lanes beside 2 shared threads
  // took 15% less CPU than 4 threads sharing one context, and were faster;
  // 2 shared threads alone used as little CPU but were slower on plain HTTP.
  static std::size_t default_lanes() { return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2); }

  explicit Runtime(std::size_t threads = default_threads(), std::size_t lanes = default_lanes());
  // Waits (up to kAbandonedWait) for the tasks that task groups left aborted behind them,
  // stops and joins the threads, then destroys the handlers not yet run, of every context
  // before any context goes. Tasks are not cancelled: those still suspended stay so (see the
  // top of this file).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The shared context's executor.
  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() { return ctx_; }

  // Makes the threads return as soon as they finish their current handler.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // An io_context whose handlers can be destroyed before the context is.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    void drop_handlers() { shutdown(); }
  };

  // An aborted task ends within a few handlers; this only bounds a fault.
  static constexpr std::chrono::seconds kAbandonedWait{2};

  std::shared_ptr<detail::AbandonedTasks> abandoned_ = std::make_shared<detail::AbandonedTasks>();
  std::vector<std::unique_ptr<Context>> lanes_;
  Context ctx_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
};

// An executor for a task that moves bytes: the next lane, in turn, of the
// Runtime that `ex` belongs to, or `ex` itself when that Runtime has no lanes
// or `ex` belongs to no Runtime (a bare io_context in a test, say). A socket
// opened by a task on a lane is served by that lane's reactor.
boost::asio::any_io_executor next_lane(const boost::asio::any_io_executor& ex);

// Runs `task` on the runtime and waits for it; rethrows what it throws. Never call it on one
// of the runtime's own threads. The task cannot be cancelled from here.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace kelp::base
