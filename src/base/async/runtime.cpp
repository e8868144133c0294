#include "base/async/runtime.hpp"

#include "base/async/detail/wait_list.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelp::base {
namespace asio = boost::asio;

namespace {

// Lives in the shared context, so that code holding only an executor of it can find the lanes.
class Lanes final : public asio::execution_context::service {
 public:
  using key_type = Lanes;
  static inline asio::execution_context::id id;

  Lanes(asio::execution_context& owner, std::vector<asio::io_context::executor_type> lanes)
      : service(owner), lanes_(std::move(lanes)) {}
  // Only for use_service's sake: next_lane asks has_service first.
  explicit Lanes(asio::execution_context& owner) : service(owner) {}

  asio::any_io_executor next(const asio::any_io_executor& otherwise) {
    if (lanes_.empty()) return otherwise;
    return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
  }

 private:
  void shutdown() override {}

  const std::vector<asio::io_context::executor_type> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t lanes) : ctx_(static_cast<int>(std::max<std::size_t>(threads, 1))) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads + lanes);
  work_.emplace_back(ctx_.get_executor());
  std::vector<asio::io_context::executor_type> lane_executors;
  for (std::size_t i = 0; i < lanes; ++i) {
    lanes_.push_back(std::make_unique<Context>(1));
    lane_executors.push_back(lanes_.back()->get_executor());
    work_.emplace_back(lanes_.back()->get_executor());
  }
  if (!lanes_.empty()) asio::make_service<Lanes>(ctx_, std::move(lane_executors));
  detail::count_abandoned_tasks_in(ctx_, abandoned_);
  for (auto& lane : lanes_) detail::count_abandoned_tasks_in(*lane, abandoned_);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "kelp-runtime");
      ctx_.run();
    });
  }
  for (auto& lane : lanes_) {
    threads_.emplace_back([&ctx = *lane] {
      pthread_setname_np(pthread_self(), "kelp-lane");
      ctx.run();
    });
  }
}

Runtime::~Runtime() {
  // Only while the threads run can the abandoned tasks end.
  if (!work_.empty()) (void)abandoned_->wait_for_none(std::chrono::steady_clock::now() + kAbandonedWait);
  stop();
  for (auto& t : threads_) t.join();
  // A handler left on one context may hold what belongs to another (a job's loop holds its
  // range tasks' lane strands; a wait on a lane's timer may resume a coroutine of the shared
  // context, and destroying it posts there). So every context drops its handlers while all
  // still exist; the second round takes what the first posted from one to another.
  for (int round = 0; round < 2; ++round) {
    ctx_.drop_handlers();
    for (auto& lane : lanes_) lane->drop_handlers();
  }
  // Let threads outside the runtime that are still inside a post() to it get out.
  std::unique_lock gate(detail::completion_gate());
}

asio::any_io_executor Runtime::executor() { return ctx_.get_executor(); }

void Runtime::stop() {
  work_.clear();
  ctx_.stop();
  for (auto& lane : lanes_) lane->stop();
}

asio::any_io_executor next_lane(const asio::any_io_executor& ex) {
  auto& owner = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Lanes>(owner)) return ex;
  return asio::use_service<Lanes>(owner).next(ex);
}

}  // namespace kelp::base
