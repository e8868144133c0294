#pragma once
// RecentRate: the rate of a growing byte count over the last span of time,
// from readings taken at each tick: the speed a person reads. It neither
// locks, waits nor reads a clock: every reading comes with its instant, so
// tests step time by hand.

#include <chrono>
#include <cstdint>
#include <deque>

namespace kelp::engine {

// Bytes arrive in bursts much shorter than a second (a server that paces each
// connection by the second, a batch read after a wait, a TCP window), so a
// rate over a fraction of a second swings with them while the wire is
// steady. Over a span of a few seconds the bursts average out. Owned by one
// task; not thread-safe.
class RecentRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `span` must be positive; `count` is the count's value at `now`.
  RecentRate(Clock::duration span, Clock::time_point now, std::uint64_t count = 0);

  // Takes the count's value at `now`; a count that went down (bytes given
  // back) is taken as it is.
  void read(Clock::time_point now, std::uint64_t count);

  // Bytes per second from the newest reading back to the last one at least
  // the span before it (the oldest while there is none yet); 0 before any
  // time has passed, never below 0.
  double rate() const;

 private:
  struct Reading {
    Clock::time_point at;
    std::uint64_t count;
  };
  Clock::duration span_;
  std::deque<Reading> readings_;  // oldest first; only the one base beyond the span is kept
};

}  // namespace kelp::engine
