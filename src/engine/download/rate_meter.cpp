/*
 * Averages bytes over a window and blends each finished window into a smoothed rate; closing a
 * window happens inside rate(), so calling it changes state.
 */
#include "engine/download/rate_meter.hpp"

#include <algorithm>

namespace kelp::engine {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration since(Clock::time_point now, Clock::time_point then) {
  return now > then ? now - then : Clock::duration::zero();
}
}  // namespace

// At least one tick, so a closing window never divides by zero.
RateMeter::RateMeter(Clock::duration window, Clock::time_point now)
    : window_(std::max(window, Clock::duration(1))), window_start_(now) {}

double RateMeter::rate(Clock::time_point now) {
  const Clock::duration elapsed = since(now, window_start_);
  if (elapsed >= window_) {
    const double r = static_cast<double>(bytes_) / seconds(elapsed);
    // The first window sets the value; later, 100 followed by 200 gives 0.7 * 200 + 0.3 * 100 =
    // 170.
    smoothed_ = primed_ ? 0.7 * r + 0.3 * smoothed_ : r;
    last_ = r;
    primed_ = true;
    window_start_ = now;
    bytes_ = 0;
    return smoothed_;
  }
  if (primed_) return smoothed_;
  // The first window is still open: a rate over a few milliseconds is noise.
  if (elapsed < 50ms) return 0.0;
  return static_cast<double>(bytes_) / seconds(elapsed);
}

}  // namespace kelp::engine
