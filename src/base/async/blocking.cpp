#include "base/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace kelp::base {

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls mostly wait (on DNS, on the disk), so more threads than cores pay off;
  // the floor keeps a few slow lookups from stalling file work on small machines.
  static boost::asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kelp::base
