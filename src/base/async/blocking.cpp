#include "base/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace kelp::base {

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls mostly wait (on the disk), so more threads than cores pay off; the
  // floor keeps a few slow files from stalling the others on small machines.
  // Never joined: every call has a waiter, and none is left once the runtimes are gone.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace kelp::base
