#pragma once
// Tuner: the controller behind a route's connection count, fed by the
// route's RateMeter. It neither locks, waits nor reads a clock: every call
// takes the current instant, so the owner (the job's tick loop) decides what
// "now" is and tests can step time by hand.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelp::engine {

// The per-route connection-count controller: grows the target while each
// step still pays off in speed, falls back and holds when it does not, probes
// again after a long hold, and keeps a ceiling that server refusals lower and
// time raises again. The job's tick loop owns one per route and also edits
// the fields directly (the disk brake), so they are public.
struct Tuner {
  using Clock = std::chrono::steady_clock;

  // `max_per_network` and `initial_connections` come from the job's
  // configuration; a single-stream job is held at one connection, and a
  // tuner that would start at its most, 8 or fewer, starts at half of it.
  Tuner(Clock::time_point now, std::uint64_t max_per_network, std::uint64_t initial_connections,
        bool single_stream = false);

  // One evaluation per tick. `rate` is the route meter's smoothed rate,
  // `window_rate` its last plain window rate, `in_use` the route's active
  // connections; `hold` forbids growing now.
  void observe(Clock::time_point now, double rate, double window_rate, std::uint64_t in_use, bool hold);

  // A refusal (429, 503, 509) seen while `in_use` connections were counted.
  void back_off(Clock::time_point now, std::uint64_t in_use, bool after_429);

  // The job found the disk to be the bottleneck on this route: halve and hold.
  void brake_for_disk(Clock::time_point now);

  // The connections the route may use: max(1, min(target, ceiling)).
  std::uint64_t allowed() const;

  Clock::time_point last_change;
  Clock::time_point backoff_since;
  Clock::duration backoff;
  std::optional<Clock::time_point> disk_limited_at;
  std::uint64_t max_connections;
  std::uint64_t target;
  std::uint64_t previous_target;
  std::uint64_t ceiling;
  double best_rate = 0.0;
  double last_rate = 0.0;
  double single_rate = 0.0;
  std::uint32_t probes = 0;
  std::uint32_t grows = 0;
  bool holding = false;
  bool jumped = false;
  bool ceiling_raised = false;

 private:
  void grow(Clock::time_point now, std::uint64_t factor);
};

}  // namespace kelp::engine
