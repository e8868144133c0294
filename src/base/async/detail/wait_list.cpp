/*
 * Holds the one process-wide completion gate, built on first use.
 */
#include "base/async/detail/wait_list.hpp"

namespace kelp::base::detail {

std::shared_mutex& completion_gate() {
  static std::shared_mutex gate;
  return gate;
}

}  // namespace kelp::base::detail
