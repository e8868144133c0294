#pragma once
// RateMeter: a transfer rate over fixed windows, behind a route's and a
// connection's speed. It neither locks, waits nor reads a clock: every call
// takes the current instant, so the owner decides what "now" is and tests can
// step time by hand.

#include <chrono>
#include <cstdint>

namespace kelp::engine {

// A transfer rate measured over fixed windows and smoothed from one window to
// the next. Owned by one task; not thread-safe.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` must be positive: the connection meters use 0.5 s, the route
  // meters 0.8 x tick.
  RateMeter(Clock::duration window, Clock::time_point now);

  void add(std::uint64_t bytes) { bytes_ += bytes; }

  // Bytes per second. Closes the current window when it has run its length,
  // so calling it is what moves the meter forward.
  double rate(Clock::time_point now);

  // Starts the current window at `now`, keeping the smoothed rate: the time
  // before (a request waiting for its answer) was no transfer, and a window
  // over it would take the wait for a slow connection.
  void restart(Clock::time_point now) {
    window_start_ = now;
    bytes_ = 0;
  }

  // The plain rate of the last completed window (0 before the first).
  double last() const { return last_; }
  double smoothed() const { return smoothed_; }
  bool primed() const { return primed_; }
  Clock::duration window() const { return window_; }

 private:
  Clock::duration window_;
  Clock::time_point window_start_;
  std::uint64_t bytes_ = 0;
  double smoothed_ = 0.0;
  double last_ = 0.0;
  bool primed_ = false;
};

}  // namespace kelp::engine
