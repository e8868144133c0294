#include "app/shell/app_shell.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <glib-unix.h>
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
  GtkEmitter emitter;  // the view comes with the window
  GtkWindow* window = nullptr;
  GApplication* app = nullptr;
  int stopped_by = 0;  // the signal that ended the loop, if one did
  bool started = false;
  bool set_up = false;
  bool present_asked = false;  // a second start came before the window showed
};

struct SetupDone {
  Running* running;
  Result<void, std::string> result;
};

[[noreturn]] void die(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  _exit(1);
}

// UI thread. Once both the window and a successful setup exist, the window
// shows and the page's commands, held until then, are served.
void open_when_ready(Running* running) {
  if (running->window == nullptr || !running->set_up) return;
  gtk_widget_show_all(GTK_WIDGET(running->window));
  if (running->present_asked) present_main_window(running->window);
  running->channel.open();
}

gboolean on_setup_done(gpointer data) {
  std::unique_ptr<SetupDone> done(static_cast<SetupDone*>(data));
  if (!done->result) die("Failed to setup app: " + done->result.error());
  done->running->set_up = true;
  open_when_ready(done->running);
  return G_SOURCE_REMOVE;
}

void run_setup(Running* running) {
  pthread_setname_np(pthread_self(), "kelp-setup");
  auto* done = new SetupDone{running, running->hooks.setup(running->emitter)};
  g_idle_add_full(G_PRIORITY_DEFAULT, on_setup_done, done, nullptr);
}

void start_setup(Running* running) {
  if (!running->hooks.setup) {
    running->set_up = true;
    return;
  }
  try {
    std::thread(run_setup, running).detach();
  } catch (const std::system_error&) {
    run_setup(running);  // no thread to spare: the start is only slower
  }
}

// The first activation makes the window; every later one is a second start
// handing over, which only brings the window to the front.
void on_activate(GtkApplication* app, gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->started) {
    if (running->window != nullptr && running->set_up) {
      present_main_window(running->window);
    } else {
      running->present_asked = true;
    }
    return;
  }
  running->started = true;
  MainWindow main = create_main_window(app, running->context, running->channel, default_webview_folders());
  running->emitter.attach(main.view);
  running->window = main.window;
  open_when_ready(running);
}

struct SignalStop {
  Running* running;
  int number;
};

// UI thread, from the loop: the signal is taken like a close of the window,
// so that what the program must do before it ends is done.
gboolean on_stop_signal(gpointer data) {
  auto* stop = static_cast<SignalStop*>(data);
  if (stop->running->stopped_by == 0) stop->running->stopped_by = stop->number;
  g_application_quit(stop->running->app);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void end_process(int status, int stopped_by) {
  std::fflush(nullptr);
  if (stopped_by != 0) {
    // Whoever sent it sees the process end by it, as without a handler.
    std::signal(stopped_by, SIG_DFL);
    std::raise(stopped_by);
  }
  _exit(stopped_by != 0 ? 128 + stopped_by : status);
}

}  // namespace

void run_shell(ShellContext context, ShellHooks hooks, const char* argv0) {
  // GtkApplication would otherwise end the process from its start-up with
  // GTK's own text when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) die("failed to start Kelp: cannot open the display");
  const std::string id(app_identifier);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app == nullptr) die("failed to start Kelp: cannot create the application " + id);

  auto* running = new Running{std::move(context), hooks, CommandChannel(hooks.commands), {}};
  for (const auto& [name, handler] : running->hooks.shell_commands) running->channel.add_shell_command(name, handler);
  // Setup runs beside the window; the page may ask before it is done.
  running->channel.hold();
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), running);

  // Registering decides the single instance before any window exists.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    die(std::string("failed to start Kelp: ") + (error != nullptr ? error->message : "registration failed"));
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) hand_over_and_exit(G_APPLICATION(app));
  running->app = G_APPLICATION(app);
  // Before setup: from the moment the manager can change the list, a signal
  // must not end the process without its last change written.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    // One ignored from the start (nohup, a background job's SIGINT) stays
    // ignored, as the one who started us asked.
    struct sigaction current{};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(number, on_stop_signal, new SignalStop{running, number});
  }
  start_setup(running);

  char* args[] = {const_cast<char*>(argv0), nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  if (running->hooks.before_exit) running->hooks.before_exit();
  end_process(status, running->stopped_by);
}

}  // namespace kelp::app::shell
