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
#include "app/shell/app_shell.hpp"
#include "app/shell_config.hpp"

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

}  // namespace

void run_app() {
  shell::ShellHooks hooks;
  ShellContext context = build_context_on_thread();
  shell::run_shell(std::move(context), std::move(hooks), program_invocation_name);
}

}  // namespace kelp::app
