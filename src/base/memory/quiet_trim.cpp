/*
 * Keeps the time of the last activity and a flag: activity re-arms the release, taking it disarms
 * it until the next activity.
 */
#include "base/memory/quiet_trim.hpp"

#include <algorithm>

namespace kelp::base {

void QuietTrim::active(Clock::time_point now) {
  // A late report with an older `now` must not bring the release forward.
  last_active_ = std::max(last_active_, now);
  released_ = false;
}

bool QuietTrim::take_due(Clock::time_point now) {
  if (released_ || now - last_active_ < quiet_) return false;
  released_ = true;
  return true;
}

std::optional<QuietTrim::Clock::time_point> QuietTrim::next() const {
  if (released_) return std::nullopt;
  return last_active_ + quiet_;
}

}  // namespace kelp::base
