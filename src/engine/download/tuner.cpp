#include "engine/download/tuner.hpp"

#include <algorithm>
#include <limits>

namespace kelp::engine {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::duration since(Clock::time_point now, Clock::time_point then) {
  return now > then ? now - then : Clock::duration::zero();
}

// The most connections a route may have for it to start at half of them
// when it would start with all of them.
constexpr std::uint64_t kHalfStartMost = 8;

// A route that started with every connection it may have could never show
// that more connections pay (a server capping each one): a route of a few
// starts at half, and its first step, which doubles, brings it to the most at
// once. A route of more starts with all of them: the half held back would
// cost more time than the verdict is worth (each one opened later pays its
// handshake and slow start again, or waits for the first step).
std::uint64_t first_target(std::uint64_t max_connections, std::uint64_t initial_connections, bool single_stream) {
  if (single_stream) return 1;
  const std::uint64_t initial = std::min(initial_connections == 0 ? 1 : initial_connections, max_connections);
  const bool half = initial == max_connections && max_connections >= 2 && max_connections <= kHalfStartMost;
  return half ? (max_connections + 1) / 2 : initial;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
}  // namespace

Tuner::Tuner(Clock::time_point now, std::uint64_t max_per_network, std::uint64_t initial_connections,
             bool single_stream)
    : last_change(now),
      backoff_since(now),
      backoff(1s),
      max_connections(single_stream ? 1 : std::max<std::uint64_t>(max_per_network, 1)),
      target(first_target(max_connections, initial_connections, single_stream)),
      previous_target(target),
      ceiling(max_connections) {}

std::uint64_t Tuner::allowed() const { return std::max<std::uint64_t>(1, std::min(target, ceiling)); }

void Tuner::grow(Clock::time_point now, std::uint64_t factor) {
  previous_target = target;
  target = std::min({ceiling, max_connections, saturating_mul(factor, target)});
  probes = 0;
  last_change = now;
  // Nothing left to gain: the next step would change nothing either.
  if (target == previous_target) holding = true;
}

void Tuner::observe(Clock::time_point now, double rate, double window_rate, std::uint64_t in_use, bool hold) {
  // The ceiling climbs back by one per back-off period, whatever else happens.
  if (ceiling < max_connections && since(now, backoff_since) >= backoff) {
    if (ceiling_raised) backoff = 1s;
    if (target == ceiling) target += 1;
    ceiling += 1;
    backoff_since = now;
    ceiling_raised = true;
  }
  if (hold) return;
  // A step can only be judged once the connections it asked for are running.
  if (in_use < allowed()) return;

  const Clock::duration elapsed = since(now, last_change);

  if (best_rate == 0.0) {
    if (rate <= 0.0 || elapsed < 250ms) return;
    const double previous = single_rate;
    single_rate = window_rate;
    last_rate = rate;
    // Wait for two windows in a row that agree: a rate still climbing is a
    // TCP ramp, not a verdict on the connection count.
    if (previous <= 0.0 || window_rate > 1.1 * previous) return;
    best_rate = std::max(rate, window_rate);
    grow(now, 2);
    return;
  }

  if (elapsed < 1s) {
    if (rate >= 1.6 * best_rate && !holding && elapsed >= 250ms) {
      grows += 1;
      jumped = true;
      best_rate = rate;
      last_rate = rate;
      grow(now, 4);
    }
    return;
  }

  const double previous_rate = last_rate;
  last_rate = rate;
  if (holding) {
    if (elapsed >= 30s && target < std::min(max_connections, ceiling)) {
      holding = false;
      best_rate = rate;
      grow(now, 2);
    }
    return;
  }
  if (rate >= 1.1 * best_rate) {
    const bool jump = rate >= 1.6 * best_rate;
    grows += 1;
    if (jump) jumped = true;
    best_rate = rate;
    grow(now, jump ? 4 : 2);
    return;
  }
  if (rate > 1.03 * previous_rate && probes < 3) {
    probes += 1;
    last_change = now;
    return;
  }
  target = previous_target;
  holding = true;
  last_change = now;
}

void Tuner::back_off(Clock::time_point now, std::uint64_t in_use, bool after_429) {
  const Clock::duration base = after_429 ? Clock::duration(15s) : Clock::duration(1s);
  // A refusal right after a raise means the raise was too early: wait longer.
  if (ceiling_raised) {
    backoff = std::max(base, std::min<Clock::duration>(2 * backoff, 60s));
  } else {
    backoff = base;
  }
  ceiling_raised = false;
  ceiling = in_use < 2 ? 1 : std::min(in_use - 1, max_connections);
  target = std::min(target, ceiling);
  previous_target = std::min(previous_target, ceiling);
  holding = true;
  last_change = now;
  backoff_since = now;
}

void Tuner::brake_for_disk(Clock::time_point now) {
  target = std::max<std::uint64_t>(1, target / 2);
  previous_target = target;
  holding = true;
  last_change = now;
  disk_limited_at = now;
}

}  // namespace kelp::engine
