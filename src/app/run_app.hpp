#pragma once

namespace kelp::app {

// The program: builds the shell configuration on a thread of its own (8 MiB
// of stack), then runs the desktop shell until the window closes. Never
// returns; fatal start-up failures go to stderr with exit status 1.
[[noreturn]] void run_app();

}  // namespace kelp::app
