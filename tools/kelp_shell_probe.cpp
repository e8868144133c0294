// Test driver: opens the program's real window (same page, policy, scheme
// and channel) without the single instance, runs page scripts in it and
// prints each result as one line: "ok <json>" or "error <text>".
//
//   kelp-shell-probe [--hold] SCRIPT...
//
// Each SCRIPT is the body of an async function run in the page after it has
// loaded. The driver serves three commands of its own to the page:
// "echo" (answers its arguments), "emit" (sends args.payload, a JSON text,
// as the event args.event through the real emitter) and "later" (answers
// null from the main loop, after the call has returned), and the program's
// own folder picker. --hold keeps the window open after the scripts until it
// is closed.

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/asset_table.hpp"
#include "app/command_channel.hpp"
#include "app/shell/folder_picker.hpp"
#include "app/shell/gtk_emitter.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell_config.hpp"
#include "base/json/writer.hpp"

namespace {

using namespace kelp::app;

std::string to_json(const kelp::base::json::Value& v);

class ProbeCommands final : public CommandHandler {
 public:
  Emitter* emitter = nullptr;

  bool handle(const Invocation& call, Reply& reply) override {
    if (call.name == "echo") {
      reply.ok(to_json(call.args));
      return true;
    }
    if (call.name == "emit") {
      const auto* event = call.args.find("event");
      const auto* payload = call.args.find("payload");
      if (event == nullptr || payload == nullptr || event->kind() != kelp::base::json::Kind::String ||
          payload->kind() != kelp::base::json::Kind::String) {
        reply.fail("emit needs event and payload texts");
        return true;
      }
      emitter->emit(event->as_string(), payload->as_string());
      reply.ok("null");
      return true;
    }
    if (call.name == "later") {
      auto* kept = new Reply(std::move(reply));
      g_idle_add(
          [](gpointer p) {
            std::unique_ptr<Reply> r(static_cast<Reply*>(p));
            r->ok("null");
            return G_SOURCE_REMOVE;
          },
          kept);
      return true;
    }
    return false;
  }
};

std::string to_json(const kelp::base::json::Value& v) {
  using kelp::base::json::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return v.as_boolean() ? "true" : "false";
    case Kind::Unsigned:
      return std::to_string(v.as_unsigned());
    case Kind::Negative:
      return std::to_string(v.as_negative());
    case Kind::Float:
      return v.as_float().text;
    case Kind::String:
      return kelp::base::json::compact(kelp::base::json::text(v.as_string()));
    case Kind::Array: {
      std::string out = "[";
      for (const auto& item : v.items()) out += (out.size() > 1 ? "," : "") + to_json(item);
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      for (const auto& m : v.members()) {
        out += (out.size() > 1 ? "," : "") + kelp::base::json::compact(kelp::base::json::text(m.key)) + ":" +
               to_json(m.value);
      }
      return out + "}";
    }
  }
  return "null";
}

struct Probe {
  ShellContext context = build_context(embedded_assets());
  ProbeCommands commands;
  CommandChannel channel{&commands};
  shell::FolderPicker picker;
  std::unique_ptr<shell::GtkEmitter> emitter;
  shell::MainWindow main{};
  std::vector<std::string> scripts;
  std::size_t next = 0;
  bool hold = false;
  bool started = false;
  GApplication* app = nullptr;
};

void run_next(Probe* probe);

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::printf("error %s\n", error->message);
    g_error_free(error);
  } else {
    char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    std::printf("ok %s\n", json != nullptr ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  std::fflush(stdout);
  run_next(probe);
}

void run_next(Probe* probe) {
  if (probe->next == probe->scripts.size()) {
    if (!probe->hold) g_application_quit(probe->app);
    return;
  }
  const std::string& script = probe->scripts[probe->next++];
  webkit_web_view_call_async_javascript_function(probe->main.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_result, probe);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (event != WEBKIT_LOAD_FINISHED || probe->started) return;
  probe->started = true;
  run_next(probe);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->main = shell::create_main_window(app, probe->context, probe->channel, shell::default_webview_folders());
  gtk_widget_show_all(GTK_WIDGET(probe->main.window));
  probe->emitter = std::make_unique<shell::GtkEmitter>(probe->main.view);
  probe->commands.emitter = probe->emitter.get();
  g_signal_connect(probe->main.view, "load-changed", G_CALLBACK(on_load), probe);
}

}  // namespace

int main(int argc, char** argv) {
  auto* probe = new Probe;
  probe->channel.add_shell_command("plugin:dialog|open", &probe->picker);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold") == 0) {
      probe->hold = true;
    } else {
      probe->scripts.emplace_back(argv[i]);
    }
  }
  GtkApplication* app = gtk_application_new("dev.kelp.probe", G_APPLICATION_NON_UNIQUE);
  probe->app = G_APPLICATION(app);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), probe);
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  std::fflush(nullptr);
  _exit(status);
}
