#pragma once

// The tasks a TaskGroup left running when it went: aborted, not yet ended. Such a task
// may be suspended on one of our primitives, whose waiters no io_context owns: if the
// contexts went first, its frame and everything it holds would never be freed. So the
// Runtime waits for the count to reach zero before it stops its threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/mutex.hpp"

namespace kelp::base::detail {

class AbandonedTasks {
 public:
  void add(std::size_t n);
  void ended();
  // False when some are still running at the deadline.
  bool wait_for_none(std::chrono::steady_clock::time_point deadline);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::size_t count_ KELP_GUARDED_BY(mu_) = 0;
};

// Makes `tasks` the count of `ctx`, for abandoned_tasks_of; once per context.
void count_abandoned_tasks_in(boost::asio::execution_context& ctx, std::shared_ptr<AbandonedTasks> tasks);

// The count of the Runtime whose context `ex` belongs to (its shared context or one of
// its lanes); null for any other context.
std::shared_ptr<AbandonedTasks> abandoned_tasks_of(const boost::asio::any_io_executor& ex);

}  // namespace kelp::base::detail
