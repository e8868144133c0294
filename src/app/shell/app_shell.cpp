#include "app/shell/app_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "app/shell/gtk_emitter.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/single_instance.hpp"

namespace kelp::app::shell {
namespace {

// Lives until the process ends: nothing of it is ever destroyed.
struct Running {
  ShellContext context;
  ShellHooks hooks;
  CommandChannel channel;
  std::unique_ptr<GtkEmitter> emitter;
  bool started = false;
};

[[noreturn]] void die(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  _exit(1);
}

// The first activation makes the window and runs setup; every later one is a
// second start handing over, which only brings the window to the front.
void on_activate(GtkApplication* app, gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->started) {
    if (GtkWindow* window = find_main_window(app)) present_main_window(window);
    return;
  }
  running->started = true;
  MainWindow main = create_main_window(app, running->context, running->channel, default_webview_folders());
  running->emitter = std::make_unique<GtkEmitter>(main.view);
  if (running->hooks.setup) {
    auto done = running->hooks.setup(*running->emitter, running->channel);
    if (!done) die("Failed to setup app: " + done.error());
  }
}

}  // namespace

void run_shell(ShellContext context, ShellHooks hooks, const char* argv0) {
  // GtkApplication would otherwise end the process from its start-up with
  // GTK's own text when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) die("failed to start Kelp: cannot open the display");
  const std::string id(app_identifier);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app == nullptr) die("failed to start Kelp: cannot create the application " + id);

  auto* running = new Running{std::move(context), hooks, CommandChannel(hooks.commands), nullptr};
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), running);

  // Registering decides the single instance before any window exists.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    die(std::string("failed to start Kelp: ") + (error != nullptr ? error->message : "registration failed"));
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) hand_over_and_exit(G_APPLICATION(app));

  char* args[] = {const_cast<char*>(argv0), nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace kelp::app::shell
