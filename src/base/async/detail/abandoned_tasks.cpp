/*
 * Keeps a mutex-guarded count of running tasks and lets a thread sleep until it reaches zero. A
 * service registered on a context shares that count by pointer, so a lookup from an executor
 * reaches the same object the waiter holds.
 */
#include "base/async/detail/abandoned_tasks.hpp"

#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kelp::base::detail {

namespace {

// Hangs the count on a context, so that code holding only an executor finds it.
class Service final : public boost::asio::execution_context::service {
 public:
  using key_type = Service;
  static inline boost::asio::execution_context::id id;

  Service(boost::asio::execution_context& owner, std::shared_ptr<AbandonedTasks> tasks)
      : service(owner), tasks_(std::move(tasks)) {}
  // Only for use_service's sake: abandoned_tasks_of asks has_service first.
  explicit Service(boost::asio::execution_context& owner) : service(owner) {}

  const std::shared_ptr<AbandonedTasks>& tasks() const { return tasks_; }

 private:
  void shutdown() override {}

  const std::shared_ptr<AbandonedTasks> tasks_;
};

}  // namespace

void AbandonedTasks::add(std::size_t n) {
  MutexLock lock(mu_);
  count_ += n;
}

void AbandonedTasks::ended() {
  MutexLock lock(mu_);
  // The first test keeps a surplus call from wrapping the unsigned count; going from 2 to 1 wakes
  // nobody, 1 to 0 wakes all.
  if (count_ > 0 && --count_ == 0) cv_.notify_all();
}

bool AbandonedTasks::wait_for_none(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (count_ > 0) {
    // The last task may end just as the deadline passes, so the count decides, not the timeout.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return count_ == 0;
  }
  return true;
}

void count_abandoned_tasks_in(boost::asio::execution_context& ctx, std::shared_ptr<AbandonedTasks> tasks) {
  boost::asio::make_service<Service>(ctx, std::move(tasks));
}

std::shared_ptr<AbandonedTasks> abandoned_tasks_of(const boost::asio::any_io_executor& ex) {
  auto& owner = boost::asio::query(ex, boost::asio::execution::context);
  // use_service would install an empty Service here, and a later make_service on that context
  // would throw.
  if (!boost::asio::has_service<Service>(owner)) return nullptr;
  return boost::asio::use_service<Service>(owner).tasks();
}

}  // namespace kelp::base::detail
