#pragma once
// Routes as the route watch would hand them to a job, for the route-state,
// report and job tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/watch.hpp"
#include "engine/core/rate_limiter.hpp"
#include "engine/core/routes.hpp"

namespace kelp::test {

// What sets one test route apart from another besides its id.
struct RouteTraits {
  std::optional<net::BindTarget> bind{};
  std::optional<std::string> gateway{};
  std::uint64_t limit = 0;  // bytes/s of its own limiter; 0 = none
};

// The route of adapter `id`, labelled "<id> label", its limiter started at `now`.
inline engine::Route route(std::string id, engine::RateLimiter::Clock::time_point now, RouteTraits traits = {}) {
  engine::Route r;
  r.label = id + " label";
  r.id = std::move(id);
  r.bind = std::move(traits.bind);
  r.gateway = std::move(traits.gateway);
  r.limiter = std::make_shared<engine::RateLimiter>(traits.limit, now);
  return r;
}

// The routes' ids, in order.
inline std::vector<std::string> route_ids(const engine::RouteList& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.id);
  return out;
}

// A route channel holding the system's default route alone: what a machine
// with one network gives a job.
inline std::pair<engine::RoutesSender, engine::RoutesReceiver> default_routes() {
  return base::make_watch(engine::RouteList{engine::Route::system_default()});
}

}  // namespace kelp::test
