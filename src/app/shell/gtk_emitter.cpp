#include "app/shell/gtk_emitter.hpp"

#include <string>

namespace kelp::app::shell {
namespace {

void call_page(WebKitWebView* view, const PageEvent& event) {
  // GVariant strings must be UTF-8; our JSON writer only writes UTF-8, so this
  // drops nothing real.
  if (!g_utf8_validate(event.name.data(), static_cast<gssize>(event.name.size()), nullptr) ||
      !g_utf8_validate(event.payload_json.data(), static_cast<gssize>(event.payload_json.size()), nullptr)) {
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // Strings only: booleans and arrays are refused as arguments here.
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(event.name.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(event.payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view, "window.__kelpEmit(name, payload)", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace

gboolean GtkEmitter::deliver(gpointer self) {
  auto* emitter = static_cast<GtkEmitter*>(self);
  if (emitter->view_gone_) {
    // Taken all the same: the next event must start a source again, and
    // nothing may pile up while the program ends.
    emitter->pending_.take();
    return G_SOURCE_REMOVE;
  }
  if (emitter->view_ == nullptr) return G_SOURCE_REMOVE;  // attach() delivers them
  // What is sent while these go out waits for the next idle source, which the
  // first of it starts.
  for (const PageEvent& event : emitter->pending_.take()) call_page(emitter->view_, event);
  return G_SOURCE_REMOVE;
}

void GtkEmitter::view_gone(gpointer self, GObject* /*view*/) {
  auto* emitter = static_cast<GtkEmitter*>(self);
  emitter->view_ = nullptr;
  emitter->view_gone_ = true;
}

GtkEmitter::~GtkEmitter() {
  if (view_ != nullptr) g_object_weak_unref(G_OBJECT(view_), view_gone, this);
}

void GtkEmitter::attach(WebKitWebView* view) {
  view_ = view;
  // Told at the view's disposal, which a closed window brings while events
  // are still on their way.
  g_object_weak_ref(G_OBJECT(view), view_gone, this);
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, this, nullptr);
}

void GtkEmitter::schedule(bool first) {
  // An idle source even on the UI thread, so that events keep their order
  // whichever thread sends them.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, deliver, this, nullptr);
}

void GtkEmitter::emit(std::string_view event, std::string payload_json) {
  schedule(pending_.push(event, std::move(payload_json), std::nullopt));
}

void GtkEmitter::emit_item(std::uint64_t id, std::string payload_json) {
  schedule(pending_.push(kItemEvent, std::move(payload_json), id));
}

}  // namespace kelp::app::shell
