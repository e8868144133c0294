#pragma once
// The second start: GApplication's uniqueness on the session bus. Without a
// session bus there is no uniqueness: every copy runs as a primary.

#include <gio/gio.h>

namespace kelp::app::shell {

// For a registered application whose instance runs elsewhere: asks it to
// come to the front (one Activate call, at most 10 s) and ends this process
// with status 0, whatever the answer.
[[noreturn]] void hand_over_and_exit(GApplication* app);

}  // namespace kelp::app::shell
