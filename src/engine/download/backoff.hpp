#pragma once
// The job's retry decisions, kept free of clocks and tasks so that they can be
// checked step by step: how long a failed probe round waits, what a failed
// range does to its route, which recent link expiries still count, and when a
// refreshed probe shows that the file changed.
//
// The random numbers of the jitter are parameters here; the job passes fresh
// ones.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/download/probe.hpp"
#include "engine/download/route_state.hpp"
#include "engine/error.hpp"

namespace kelp::engine {

// The wait after failed probe round number `attempts` (1 for the first):
// a Retry-After of the status when there is one, at least 1 s, so that a
// server answering "Retry-After: 0" is not asked again in a busy loop; else
// jitter of min(500 ms x 2^min(attempts, 5), 15 s).
std::chrono::nanoseconds probe_retry_delay(const EngineError& error, std::uint32_t attempts, std::uint64_t random);

// The retry path of a failed range on route `state`: the refusal back-off of
// its tuner (429, 503, 509), the failure streak, and the route's not_before.
// Returns the delay chosen.
std::chrono::nanoseconds back_off_route(RouteState& state, const EngineError& error,
                                        RouteState::Clock::time_point now, std::uint64_t random);

// Status 401, 403, 404 or 410: the server no longer honours the link.
bool is_expiry(const EngineError& error);

// Drops the instants that are 60 s old or older (instants in the future stay).
void keep_recent(std::vector<RouteState::Clock::time_point>& times, RouteState::Clock::time_point now);

// A refresh probe of a source shows another file: the size became known or
// unknown or differs, or range support flipped.
bool refresh_shows_change(const ProbeInfo& fresh, std::optional<std::uint64_t> job_size, bool single_stream);

// Appends the note of the first 429 unless one about limited requests is
// there already.
void note_rate_limited(std::vector<std::string>& notes);

// Sleep of the machine, measured as the growth of the time the monotonic
// clock did not count (CLOCK_BOOTTIME minus CLOCK_MONOTONIC), so a tick that
// only came late, or a wall-clock step, is never taken for a sleep.
class SleepDetector {
 public:
  // More than this much suspended time between two ticks counts as a sleep.
  static constexpr std::chrono::seconds kThreshold{5};

  explicit SleepDetector(std::chrono::nanoseconds suspended) : last_(suspended) {}
  // Takes a new reading; true when the machine slept since the last one.
  bool slept(std::chrono::nanoseconds suspended);

 private:
  std::chrono::nanoseconds last_;
};

// Time the machine spent suspended since it booted (platform code).
std::chrono::nanoseconds suspended_time();

}  // namespace kelp::engine
