#pragma once
// Sleep of the machine, told apart from a late tick or a wall-clock step.

#include <chrono>

namespace kelp::engine {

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
