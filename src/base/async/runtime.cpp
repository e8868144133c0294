#include "base/async/runtime.hpp"

#include "base/async/detail/wait_list.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kelp::base {

Runtime::Runtime(std::size_t threads)
    : ctx_(static_cast<int>(std::max<std::size_t>(threads, 1))), work_(std::in_place, ctx_.get_executor()) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "kelp-runtime");
      ctx_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) t.join();
  // Let threads outside the runtime that are still inside a post() to it get out.
  std::unique_lock gate(detail::completion_gate());
}

boost::asio::any_io_executor Runtime::executor() { return ctx_.get_executor(); }

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
}

}  // namespace kelp::base
