#pragma once
// The job's private state of each route it downloads over, how the table of
// those states follows the route list, and the per-route step of every tick
// that tunes a route's connection count and says how many range tasks to
// start on it.
//
// Threading: only the job's loop touches a RouteState. The counters it points
// to are shared with the range tasks of the route; `bytes` and `active` are
// atomics the tasks move, `allowed` is written here alone.
//
// Nothing here reads a clock or starts a task: every call takes "now", and
// the step hands each start to a callback, so the job does the starting and
// tests step time by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"
#include "engine/download/job_shared.hpp"
#include "engine/download/rate_meter.hpp"
#include "engine/download/recent_rate.hpp"
#include "engine/download/tuner.hpp"

namespace kelp::engine {

struct RouteState {
  using Clock = std::chrono::steady_clock;

  // `routes`: how many start together, this one among them.
  RouteState(const Route& route, const JobConfig& config, bool single_stream, Clock::time_point now,
             std::size_t routes = 1);

  std::shared_ptr<RouteCounters> counters;
  Tuner tuner;
  RateMeter meter;  // over the counters' bytes, window 0.8 x tick
  // Over the same bytes, for the report: the tuner needs the meter's quick
  // windows, a person the rate over the last seconds.
  RecentRate recent;
  std::uint64_t last_bytes = 0;
  std::uint32_t streak = 0;  // failures in a row without progress
  std::optional<Clock::time_point> last_failure;
  std::uint64_t bytes_at_failure = 0;
  Clock::time_point not_before;       // no new connection before it
  Clock::time_point grow_hold_until;  // no growing before it (a speed limit is near)
  std::optional<std::string> error;   // the last failure's text, for the report
};

// The route states of one job, and the ids of the current route list in its
// order (a state exists for each of them once refresh has run).
struct RouteTable {
  std::map<std::string, RouteState, std::less<>> states;
  std::vector<std::string> order;

  RouteState* find(std::string_view id);
  // The state whose route goes out over `bind` (none: the system default).
  RouteState* find_bind(const std::optional<net::BindTarget>& bind);
};

// Brings the table in line with `routes`: drops every state whose id is no
// longer listed or whose bind target changed, makes fresh states for new
// routes, and takes the list's order. Returns the ids of the dropped states;
// the caller aborts the range tasks that run on them.
std::vector<std::string> refresh_routes(RouteTable& table, const RouteList& routes, const JobConfig& config,
                                        bool single_stream, RouteState::Clock::time_point now);

// The figures of one tick that every route's step shares. `wanted` and
// `in_use` are updated by each step in turn.
struct TickFigures {
  RouteState::Clock::time_point now;
  double job_rate = 0;  // the job meter's rate
  std::uint64_t wanted = 0;
  std::uint64_t in_use = 0;
  std::uint64_t cap = 0;
  bool disk_limited = false;
  std::uint64_t global_limit = 0;  // the global limiter's rate, 0 = none
};

// One route's part of a tick: progress, meter, disk brake, speed-limit hold,
// tuning, the allowed count, then starts while the route is below what it may
// start, the tick still wants connections and the cap is not reached. Before
// each call of `start` the route's `active`, `in_use` and `wanted` have been
// moved; `start` picks the source and spawns the range task.
void route_step(RouteState& state, TickFigures& tick, const std::function<void(RouteState&)>& start);

// The source for a new range task: among those not dropped, the one with the
// fewest active tasks, the first on a tie; source 0 when none is alive.
std::size_t pick_source(const std::vector<std::unique_ptr<Source>>& sources);

}  // namespace kelp::engine
