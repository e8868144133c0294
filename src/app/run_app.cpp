#include "app/run_app.hpp"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/asset_table.hpp"
#include "app/commands.hpp"
#include "app/exit_save.hpp"
#include "app/setup.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/folder_picker.hpp"
#include "app/shell_config.hpp"
#include "base/async/runtime.hpp"
#include "base/mutex.hpp"

namespace kelp::app {
namespace {

constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void die(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  _exit(1);
}

void* make_context(void* out) {
  static_cast<std::optional<ShellContext>*>(out)->emplace(build_context(embedded_assets()));
  return nullptr;
}

// The configuration is built once, on its own thread with 8 MiB of stack
// reserved (a reservation: the pages are committed only if touched).
ShellContext build_context_on_thread() {
  std::optional<ShellContext> context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, config_stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, make_context, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    die("unable to create thread with 8MiB stack: " + std::system_category().message(rc) + " (os error " +
        std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "kelp-config");
  if (pthread_join(thread, nullptr) != 0 || !context) _exit(1);
  return std::move(*context);
}

// The manager once setup has made it: setup runs on a thread of its own and
// the end of the program may come before it is done.
struct OpenManager {
  base::Mutex mu;
  std::shared_ptr<engine::Manager> manager KELP_GUARDED_BY(mu);
};

}  // namespace

void run_app() {
  // All of these live until the process ends: nothing is ever torn down.
  auto* commands = new ProgramCommands();
  auto* picker = new shell::FolderPicker();
  auto* opened = new OpenManager();
  shell::ShellHooks hooks;
  hooks.commands = commands;
  hooks.shell_commands = {{"plugin:dialog|open", picker}};
  hooks.setup = [commands, opened](Emitter& emitter) -> Result<void, std::string> {
    auto* runtime = new base::Runtime();
    auto state = setup(*runtime, emitter);
    if (!state) return state.error();
    {
      base::MutexLock lock(opened->mu);
      opened->manager = (*state)->manager;
    }
    commands->manage(std::move(*state));
    return {};
  };
  // The list as it is now goes to the disk before the process ends.
  hooks.before_exit = [opened] {
    std::shared_ptr<engine::Manager> manager;
    {
      base::MutexLock lock(opened->mu);
      manager = opened->manager;
    }
    if (manager) (void)save_before_exit(std::move(manager));
  };
  ShellContext context = build_context_on_thread();
  shell::run_shell(std::move(context), std::move(hooks), program_invocation_name);
}

}  // namespace kelp::app
