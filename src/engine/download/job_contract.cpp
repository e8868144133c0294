/*
 * Works out how many connections a download may open, per network and per route at the start.
 */
#include "engine/download/job_contract.hpp"

#include <algorithm>

namespace kelp::engine {

JobConfig JobConfig::for_start(std::uint64_t connections_per_network, SharedLimiter global_limiter,
                               std::shared_ptr<base::ByteBudget> batch_budget) {
  JobConfig config;
  config.limiter = std::move(global_limiter);
  config.batch_budget = std::move(batch_budget);
  config.initial_connections = std::min(connections_per_network, kStartConnections);
  config.max_per_network = connections_per_network;
  return config;
}

std::uint64_t JobConfig::route_start(std::size_t routes) const {
  const std::uint64_t shared = kStartConnections / std::max<std::uint64_t>(routes, 1);
  // For three routes 16 / 3 is 5, raised to 8, then capped by initial_connections. Zero routes
  // count as one.
  return std::min(initial_connections, std::max(shared, kStartPerRouteLeast));
}

}  // namespace kelp::engine
