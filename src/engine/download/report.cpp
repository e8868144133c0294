/*
 * Turns the route table and the figures of one tick into a Snapshot. tick_report derives the
 * phase, copies the figures, adds a line per listed route and asks decide_verdict what holds the
 * speed down. The rate in the reading comes from reported_rate, so it has to be computed before
 * the report is built. verifying_report instead adapts a snapshot that exists already.
 */
#include "engine/download/report.hpp"

#include <algorithm>

namespace kelp::engine {

namespace {

const RouteState* state_of(const RouteTable& routes, const std::string& id) {
  auto it = routes.states.find(id);
  return it == routes.states.end() ? nullptr : &it->second;
}

template <class F>
bool any_route(const RouteTable& routes, F f) {
  return std::any_of(routes.states.begin(), routes.states.end(), [&](const auto& kv) { return f(kv.second); });
}

}  // namespace

double reported_rate(const RouteTable& routes) {
  double sum = 0;
  for (const auto& [id, state] : routes.states) sum += state.recent.rate();
  return sum;
}

// The first test that holds decides, so the order is a ranking: a recent disk brake hides a speed
// limit, and a speed limit hides what the tuners found out about the server.
Verdict decide_verdict(const RouteTable& routes, const TickReading& reading) {
  if (reading.single_stream) return Verdict::ServerSingleStream;
  if (any_route(routes, [&](const RouteState& s) {
        return s.tuner.disk_limited_at && reading.now - *s.tuner.disk_limited_at < kDiskVerdictHold;
      })) {
    return Verdict::Disk;
  }
  // A route without a network limit can carry any speed: one such route leaves the networks' sum unlimited (0).
  std::vector<const Route*> used;
  for (const auto& [id, s] : routes.states) used.push_back(&s.counters->route);
  std::uint64_t limit = combined_limit(used);
  // 0 means unlimited on both sides, so a plain min would lose the limit that is set: networks 0
  // and global 1000 must give 1000. A rate of 900 is then above the 85 % mark of 850.
  if (reading.global_limit > 0) limit = limit == 0 ? reading.global_limit : std::min(limit, reading.global_limit);
  if (limit > 0 && reading.rate >= 0.85 * static_cast<double>(limit)) return Verdict::UserLimit;
  if (any_route(routes, [](const RouteState& s) { return s.tuner.ceiling < s.tuner.max_connections; })) {
    return Verdict::ServerRefusing;
  }
  if (any_route(routes, [](const RouteState& s) { return s.tuner.grows >= 2 || s.tuner.jumped; })) {
    return Verdict::ServerPerConnection;
  }
  return Verdict::Network;
}

Snapshot tick_report(const RouteTable& routes, const TickReading& reading) {
  Snapshot s;
  if (routes.states.empty()) {
    s.phase = Phase::WaitingForNetwork;
  } else if (reading.running_tasks == 0 && !any_route(routes, [](const RouteState& r) { return r.streak == 0; })) {
    // Needs every route to be in a failure streak as well as no running task; a route with streak
    // 0 may still start connections, so the job then counts as downloading.
    s.phase = Phase::Retrying;
  } else {
    s.phase = Phase::Downloading;
  }
  s.file_name = reading.file_name;
  s.size = reading.probe_size ? reading.probe_size : reading.learned_size;
  s.done = reading.written;
  s.rate = reading.rate;
  if (s.rate > 1.0 && s.size) {
    // More bytes may be written than the size says; the unsigned difference would wrap, so the
    // rest is taken as 0.
    const std::uint64_t left = *s.size > s.done ? *s.size - s.done : 0;
    s.eta_secs = static_cast<double>(left) / s.rate;
  }
  s.connections = reading.connections;

  std::set<std::string_view> gateways;
  std::size_t with_gateway = 0;
  for (const std::string& id : routes.order) {
    const RouteState* r = state_of(routes, id);
    if (r == nullptr) continue;
    const RouteCounters& c = *r->counters;
    RouteStats line;
    line.id = c.route.id;
    line.label = c.route.label;
    // The count route_step read in its last step, also the newest reading in `recent`, so bytes
    // and rate on the line belong together.
    line.bytes = r->last_bytes;
    line.rate = r->recent.rate();
    line.connections = c.active.load(std::memory_order_relaxed);
    line.target = r->tuner.allowed();
    // A streak outranks open connections: a failing route that tries again with one connection
    // shows Retrying until route_step sees new bytes and clears the streak.
    line.health = r->streak > 0 ? Health::Retrying : line.connections > 0 ? Health::Active : Health::Idle;
    line.error = r->error;
    s.routes.push_back(std::move(line));
    if (c.route.gateway && reading.routes_with_tasks.contains(id)) {
      ++with_gateway;
      gateways.insert(*c.route.gateway);
    }
  }
  // The set drops duplicates: two busy routes behind one gateway give 1 < 2, so the uplink is
  // shared. Idle routes and those without a gateway are not counted.
  s.shared_uplink = gateways.size() < with_gateway;

  // A size learned only at the end of a single stream has no map: nothing was placed by offset.
  if (reading.probe_size && reading.written_ranges != nullptr) {
    s.map = reading.written_ranges->coverage_map(*reading.probe_size, reading.map_cells);
  }
  s.verdict = decide_verdict(routes, reading);
  s.resumable = !reading.single_stream;
  s.sources = reading.live_sources;
  s.steals = reading.steals;
  s.flush_ms = reading.flush_ms;
  s.notes = reading.notes;
  return s;
}

// `base` is a copy of its own, so whatever is not set here, such as routes and notes, is passed on
// unchanged.
Snapshot verifying_report(Snapshot base, std::string file_name, std::uint64_t size, bool single_stream) {
  base.phase = Phase::Verifying;
  base.file_name = std::move(file_name);
  base.size = size;
  base.done = size;
  base.counted = true;
  base.resumable = !single_stream;
  return base;
}

}  // namespace kelp::engine
