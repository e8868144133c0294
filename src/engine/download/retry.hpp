#pragma once
// The retry policy: which failures are worth another attempt, how long a
// failed probe round or range waits, what a failed range does to its route,
// which recent link expiries still count, when a refreshed probe shows that
// the file changed, and when failing probe rounds end the job. Free of
// clocks, tasks and random sources, so that each decision can be checked step
// by step: the job passes the current instant and fresh random numbers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/download/probe.hpp"
#include "engine/download/route_state.hpp"

namespace kelp::engine {

// Network, HTTP-layer, TLS and time-out failures, and the status codes that
// mean "later" (408, 425, 429, 500, 502, 503, 504, 509).
bool is_retryable(const EngineError& error);

// `delay` scaled by the factor 0.8 + (r % 1000) / 2500 (0.8 .. 1.1996 in steps
// of 0.0004): the job passes a fresh random `r`, so that connections and
// downloads do not retry in lock-step.
std::chrono::nanoseconds jitter_with(std::chrono::nanoseconds delay, std::uint64_t r);

// The wait after failed probe round number `attempts` (1 for the first):
// a Retry-After of the status when there is one, at least 1 s, so that a
// server answering "Retry-After: 0" is not asked again in a busy loop; else
// jitter of min(500 ms x 2^min(attempts, 5), 15 s).
std::chrono::nanoseconds probe_retry_delay(const EngineError& error, std::uint32_t attempts, std::uint64_t random);

// The retry path of a failed range on route `state`: the refusal back-off of
// its tuner (429, 503, 509), the failure streak, and the route's not_before.
// Returns the delay chosen.
std::chrono::nanoseconds back_off_route(RouteState& state, const EngineError& error, RouteState::Clock::time_point now,
                                        std::uint64_t random);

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

// A probe round in which every route failed with `error` (the last route's):
// the error that ends the job, or none when the job retries.
std::optional<EngineError> probe_round_end(const EngineError& error, std::optional<std::chrono::milliseconds> give_up,
                                           std::chrono::steady_clock::duration since_start);

}  // namespace kelp::engine
