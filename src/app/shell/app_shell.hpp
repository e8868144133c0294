#pragma once
// The desktop shell: one GtkApplication `dev.kelp.app` that is also the single
// instance, the window "main" over the embedded page, and the hooks the
// program plugs in. The GTK main loop on the calling thread is the UI thread.

#include <functional>
#include <string>

#include "app/command_channel.hpp"
#include "app/command_handler.hpp"
#include "app/emitter.hpp"
#include "app/shell_config.hpp"
#include "base/result.hpp"

namespace kelp::app::shell {

struct ShellHooks {
  // The program's commands; null answers every name "command <name> not found".
  CommandHandler* commands = nullptr;
  // Runs once on the UI thread once the window exists, before any command is
  // served. `emitter` reaches the page from any thread for the process's life;
  // `channel` takes the shell commands the program serves (the folder picker).
  // An error ends the process with "Failed to setup app: " and the text.
  std::function<Result<void, std::string>(Emitter& emitter, CommandChannel& channel)> setup;
};

// Builds the shell and runs its loop; never returns. A later copy hands over
// to the running one and exits 0 before any window exists; closing the window
// exits 0 at once, without static destructors (other threads still run and
// nothing is meant to be cleaned up). `argv0` is the only argument GApplication
// sees: others would be taken as files to open.
[[noreturn]] void run_shell(ShellContext context, ShellHooks hooks, const char* argv0);

}  // namespace kelp::app::shell
