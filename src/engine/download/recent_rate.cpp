/*
 * Divides the growth between the oldest and newest reading kept by the time between them. The
 * constructor stores the first reading and read() never leaves fewer than two, so both ends exist.
 */
#include "engine/download/recent_rate.hpp"

#include <algorithm>

namespace kelp::engine {

RecentRate::RecentRate(Clock::duration span, Clock::time_point now, std::uint64_t count)
    : span_(std::max(span, Clock::duration(1))) {
  readings_.push_back(Reading{now, count});
}

void RecentRate::read(Clock::time_point now, std::uint64_t count) {
  // A clock that goes backwards counts as no time passed.
  now = std::max(now, readings_.back().at);
  // With a 4 s span and readings at 0 to 5 s, the one at 0 goes: the one at 1 s is already 4 s
  // old.
  readings_.push_back(Reading{now, count});
  while (readings_.size() > 2 && now - readings_[1].at >= span_) readings_.pop_front();
}

double RecentRate::rate() const {
  const Reading& first = readings_.front();
  const Reading& last = readings_.back();
  const double secs = std::chrono::duration<double>(last.at - first.at).count();
  // Must precede the subtraction, which is unsigned and would wrap for a count that went down.
  if (secs <= 0.0 || last.count <= first.count) return 0.0;
  return static_cast<double>(last.count - first.count) / secs;
}

}  // namespace kelp::engine
