#include <time.h>

#include "engine/download/sleep_detector.hpp"

namespace kelp::engine {

namespace {
std::chrono::nanoseconds read_clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

// CLOCK_BOOTTIME counts suspended time and CLOCK_MONOTONIC does not; neither
// follows changes of the wall clock. The monotonic reading comes first so that
// the time between the two reads can only add to the figure, never make it
// negative.
std::chrono::nanoseconds suspended_time() {
  const auto monotonic = read_clock(CLOCK_MONOTONIC);
  return read_clock(CLOCK_BOOTTIME) - monotonic;
}

}  // namespace kelp::engine
