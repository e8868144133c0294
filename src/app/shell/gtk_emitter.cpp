#include "app/shell/gtk_emitter.hpp"

#include <string>

namespace kelp::app::shell {
namespace {

struct Pending {
  WebKitWebView* view;
  std::string event;
  std::string payload;
};

gboolean deliver(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // GVariant strings must be UTF-8; our JSON writer only writes UTF-8, so this
  // drops nothing real.
  if (!g_utf8_validate(pending->event.data(), static_cast<gssize>(pending->event.size()), nullptr) ||
      !g_utf8_validate(pending->payload.data(), static_cast<gssize>(pending->payload.size()), nullptr)) {
    return G_SOURCE_REMOVE;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // Strings only: booleans and arrays are refused as arguments here.
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(pending->event.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(pending->payload.c_str()));
  webkit_web_view_call_async_javascript_function(pending->view, "window.__kelpEmit(name, payload)", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkEmitter::emit(std::string_view event, std::string payload_json) {
  // An idle source even on the UI thread, so that events keep their order
  // whichever thread sends them.
  auto* pending = new Pending{view_, std::string(event), std::move(payload_json)};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, pending, [](gpointer p) { delete static_cast<Pending*>(p); });
}

}  // namespace kelp::app::shell
