#pragma once

// Runtime: an io_context run by a fixed set of threads, for the program, tests and tools.
// block_on() runs a coroutine on it from a plain thread and waits for its result.
//
// What a task uses must outlive the runtime's threads. A task may still run after the code
// that started it has moved on (one aborted and not yet ended, one spawned on its own), up
// to the moment ~Runtime has joined the threads. So whatever a task reaches by reference is
// declared before the Runtime (which then goes first) or shared with the task. Tasks should
// have ended by then: a wait still suspended when the Runtime goes is never resumed, and
// waking it afterwards (a Notify destroyed after its Runtime, say) posts to a context that
// is gone.
//
// Cancellation, for every asynchronous operation here and above: a task is cancelled
// through the slot it was spawned with (TaskGroup's abort, the loser of `a || b`,
// with_timeout and StallWatch at their limits). A coroutine lets terminal cancellation
// through and no other (asio's default). Once it has come, every later co_await of an
// operation throws operation_aborted (boost::system::system_error) before the operation
// starts; an operation already suspended ends as its declaration says: most throw
// operation_aborted, a few give a value.

#include <algorithm>
#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kelp::base {

class Runtime {
 public:
  // Half the logical cores, at least two. All threads share one run queue and
  // one reactor, whose locks they take on every completion, and a download
  // needs cores besides: the disk writer's, and those of whatever runs beside
  // it. On 8 cores, 4 threads fetched 2 GiB over loopback HTTP sooner and with
  // about a third less CPU than 8, and as fast over TLS, where decryption runs
  // on these threads; 2 were slower over TLS.
  static std::size_t default_threads() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
  }

  explicit Runtime(std::size_t threads = default_threads());
  // Stops and joins the threads; handlers not yet run are destroyed with the context. Tasks
  // are not cancelled: those still suspended stay so (see the top of this file).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() { return ctx_; }

  // Makes the threads return as soon as they finish their current handler.
  void stop();

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `task` on the runtime and waits for it; rethrows what it throws. Never call it on one
// of the runtime's own threads. The task cannot be cancelled from here.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace kelp::base
