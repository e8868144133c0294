/*
 * Judges each suspended-time reading against the one before, so short sleeps never add up.
 */
#include "engine/download/sleep_detector.hpp"

namespace kelp::engine {

bool SleepDetector::slept(std::chrono::nanoseconds suspended) {
  const auto grown = suspended - last_;
  last_ = suspended;
  return grown > kThreshold;
}

}  // namespace kelp::engine
