#pragma once
// The desktop shell: one GtkApplication `dev.kelp.app` that is also the single
// instance, the window "main" over the embedded page, and the hooks the
// program plugs in. The GTK main loop on the calling thread is the UI thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_channel.hpp"
#include "app/command_handler.hpp"
#include "app/emitter.hpp"
#include "app/shell_config.hpp"
#include "base/result.hpp"

namespace kelp::app::shell {

struct ShellHooks {
  // The program's commands; null answers every name "command <name> not found".
  CommandHandler* commands = nullptr;
  // The shell commands the program serves (the folder picker), each under
  // one of allowed_shell_commands.
  std::vector<std::pair<std::string_view, CommandHandler*>> shell_commands;
  // Runs once, on a thread of its own, as soon as this process is known to be
  // the running copy: beside the making of the window and the page's load,
  // which need nothing of it. `emitter` reaches the page from any thread for
  // the process's life (what it sends before the view exists waits for it).
  // The page's commands wait until it has returned, and the window shows only
  // then: an error ends the process with "Failed to setup app: " and the text
  // before any window is seen.
  std::function<Result<void, std::string>(Emitter& emitter)> setup;
  // Runs once on the UI thread when the loop has ended (the window was
  // closed, or SIGTERM, SIGINT or SIGHUP came), before the process ends; it
  // bounds its own time. Setup may not have returned yet.
  std::function<void()> before_exit;
};

// Builds the shell and runs its loop; never returns. A later copy hands over
// to the running one and exits 0 before any window exists; closing the window
// exits 0 once before_exit has run, without static destructors (other threads
// still run and nothing is meant to be cleaned up). SIGTERM, SIGINT and SIGHUP
// (those not ignored when the process started) end the loop the same way,
// and the process then ends by that signal.
// `argv0` is the only argument GApplication sees: others would be taken as
// files to open.
[[noreturn]] void run_shell(ShellContext context, ShellHooks hooks, const char* argv0);

}  // namespace kelp::app::shell
