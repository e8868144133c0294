#include "engine/download/route_state.hpp"

#include <algorithm>

#include "engine/download/loop_rules.hpp"

namespace kelp::engine {

namespace {

RateMeter::Clock::duration route_window(const JobConfig& config) {
  // 0.8 x tick: a window closes at every tick even when a tick comes a little early.
  auto w = std::chrono::duration_cast<RateMeter::Clock::duration>(config.tick) * 4 / 5;
  return std::max<RateMeter::Clock::duration>(w, std::chrono::milliseconds(1));
}

// Long enough that bursts a second apart (nginx paces each connection by the
// second, and connections started together burst together) stay within a
// quarter of the pace; short enough that a change shows within seconds.
constexpr std::chrono::seconds kReportSpan{4};

}  // namespace

RouteState::RouteState(const Route& route, const JobConfig& config, bool single_stream, Clock::time_point now,
                       std::size_t routes)
    : counters(std::make_shared<RouteCounters>(route)),
      tuner(now, config.max_per_network, config.route_start(routes), single_stream),
      meter(route_window(config), now),
      recent(kReportSpan, now),
      not_before(now),
      grow_hold_until(now) {}

RouteState* RouteTable::find(std::string_view id) {
  auto it = states.find(id);
  return it == states.end() ? nullptr : &it->second;
}

RouteState* RouteTable::find_bind(const std::optional<net::BindTarget>& bind) {
  for (auto& [id, state] : states) {
    if (same_bind_target(state.counters->route.bind, bind)) return &state;
  }
  return nullptr;
}

std::vector<std::string> refresh_routes(RouteTable& table, const RouteList& routes, const JobConfig& config,
                                        bool single_stream, RouteState::Clock::time_point now) {
  std::vector<std::string> gone;
  for (auto it = table.states.begin(); it != table.states.end();) {
    const Route& mine = it->second.counters->route;
    const bool listed = std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
      return r.id == mine.id && same_bind_target(r.bind, mine.bind);
    });
    if (listed) {
      ++it;
    } else {
      gone.push_back(it->first);
      it = table.states.erase(it);
    }
  }
  table.order.clear();
  for (const Route& r : routes) {
    table.order.push_back(r.id);
    if (!table.states.contains(r.id)) {
      table.states.emplace(r.id, RouteState(r, config, single_stream, now, routes.size()));
    }
  }
  return gone;
}

void route_step(RouteState& state, TickFigures& tick, const std::function<void(RouteState&)>& start) {
  const auto now = tick.now;
  RouteCounters& counters = *state.counters;

  const std::uint64_t b = counters.bytes.load(std::memory_order_relaxed);
  if (b > state.last_bytes && (!state.last_failure || b > state.bytes_at_failure)) {
    state.streak = 0;
    state.error.reset();
  }
  state.meter.add(b > state.last_bytes ? b - state.last_bytes : 0);
  state.last_bytes = b;
  state.recent.read(now, b);
  const double r = state.meter.rate(now);

  if (tick.disk_limited) state.tuner.brake_for_disk(now);

  // A limit the route is about to hit: more connections would only share it.
  const double m = std::max(r, state.meter.last());
  const std::uint64_t network_limit = counters.limit();
  // A network limit far above the rate leaves the global one to decide.
  bool limited = network_limit > 0 && m >= 0.6 * static_cast<double>(network_limit);
  if (!limited && tick.global_limit > 0) {
    limited = tick.job_rate >= 0.6 * static_cast<double>(tick.global_limit);
  }
  if (limited) state.grow_hold_until = now + std::chrono::seconds(3);

  const std::uint64_t active = counters.active.load(std::memory_order_relaxed);
  state.tuner.observe(now, r, state.meter.last(), active, tick.wanted == 0 || now < state.grow_hold_until);
  // No more connections than the network's limit needs: each would only
  // take a smaller share of it.
  const std::uint64_t allowed = std::min(state.tuner.allowed(), connections_for_limit(network_limit));
  counters.allowed.store(allowed, std::memory_order_relaxed);

  if (now < state.not_before) return;
  // A failing route keeps one connection until a byte arrives after its failure.
  const std::uint64_t may_start = state.streak != 0 ? 1 : allowed;
  // Counted from the figure read once: a task that finds nothing to fetch ends
  // at once on another thread, and re-reading `active` would refill its place
  // again and again within one step.
  std::uint64_t running = counters.active.load(std::memory_order_relaxed);
  while (running < may_start && tick.wanted > 0 && tick.in_use < tick.cap) {
    ++running;
    counters.active.fetch_add(1, std::memory_order_relaxed);
    tick.in_use += 1;
    tick.wanted -= 1;
    start(state);
  }
}

std::size_t pick_source(const std::vector<std::unique_ptr<Source>>& sources) {
  std::size_t best = 0;
  std::optional<std::uint64_t> fewest;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->dead.load(std::memory_order_relaxed)) continue;
    const std::uint64_t a = sources[i]->active.load(std::memory_order_relaxed);
    if (!fewest || a < *fewest) {
      fewest = a;
      best = i;
    }
  }
  return best;
}

}  // namespace kelp::engine
