#pragma once
// The progress report a running job builds at the end of each tick, and the
// verdict on what limits its speed. Pure: every figure comes in as a value
// read by the job's loop in that tick, so tests build a route table by hand.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/range_set.hpp"
#include "engine/download/route_state.hpp"
#include "engine/download/snapshot.hpp"

namespace kelp::engine {

// What the tick read, besides the route table.
struct TickReading {
  RouteState::Clock::time_point now;
  std::string file_name;
  std::optional<std::uint64_t> probe_size;
  std::optional<std::uint64_t> learned_size;
  std::uint64_t written = 0;                             // the disk writer's written bytes
  const RangeSet* written_ranges = nullptr;              // read only when the probe gave the size
  double rate = 0;                                       // reported_rate of the routes
  std::uint64_t connections = 0;                         // in use after this tick's starts
  std::uint64_t running_tasks = 0;                       // range tasks of the job
  std::set<std::string, std::less<>> routes_with_tasks;  // ids with a running range task
  std::uint64_t map_cells = 256;
  bool single_stream = false;
  std::uint64_t global_limit = 0;  // the global limiter's rate, 0 = none
  std::uint64_t live_sources = 1;
  std::uint64_t steals = 0;
  std::uint32_t flush_ms = 0;
  std::vector<std::string> notes;
};

// How long a disk-limited tick keeps the verdict at `disk`.
inline constexpr std::chrono::seconds kDiskVerdictHold{20};

// The job's speed as reported: the sum of the routes' recent rates, over the
// bytes as they arrive, so that the total and the route lines agree and
// neither follows when the batches reach the disk.
double reported_rate(const RouteTable& routes);

Verdict decide_verdict(const RouteTable& routes, const TickReading& reading);

Snapshot tick_report(const RouteTable& routes, const TickReading& reading);

// The report published when checksum verification starts: `base` is the
// job's new_snapshot with phase verifying.
Snapshot verifying_report(Snapshot base, std::string file_name, std::uint64_t size, bool single_stream);

}  // namespace kelp::engine
