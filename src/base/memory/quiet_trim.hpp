#pragma once
// QuietTrim: when memory kept for reuse goes back to the system. Pools keep
// their free buffers so that a busy process faults no pages; once nothing
// has been active for `quiet`, keeping them only costs resident memory.
// Gives one release per quiet spell: after a release, only new activity
// makes another one due.
//
// A pure type: time is passed in. Not thread-safe; its owner's one task
// feeds and asks it.

#include <chrono>
#include <optional>

namespace kelp::base {

class QuietTrim {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` counts as activity: what a process does while it starts is kept
  // for the quiet period too.
  QuietTrim(Clock::duration quiet, Clock::time_point now) : quiet_(quiet), last_active_(now) {}

  // Something ran at `now`: it is running or it has just ended.
  void active(Clock::time_point now);
  // Whether the release is due at `now`; true once per quiet spell, and
  // from then on it counts as done.
  bool take_due(Clock::time_point now);
  // When the next release falls due; none when it was given and nothing
  // has been active since.
  std::optional<Clock::time_point> next() const;

 private:
  Clock::duration quiet_;
  Clock::time_point last_active_;
  bool released_ = false;
};

}  // namespace kelp::base
