#pragma once
// Events to the page through window.__kelpEmit(name, payload), both passed as
// string arguments of the call, never spliced into script text. Callable from
// any thread: events wait in one PendingEvents and one idle source on the UI
// thread's main context delivers all that wait, in order.

#include <cstdint>

#include <webkit2/webkit2.h>

#include "app/emitter.hpp"
#include "app/pending_events.hpp"

namespace kelp::app::shell {

class GtkEmitter final : public Emitter {
 public:
  // The emitter must outlive its use from every thread. The view need not:
  // the window closes while the manager still sends, and from the view's
  // disposal on what is sent is dropped.
  explicit GtkEmitter(WebKitWebView* view) { attach(view); }
  // Without a view yet: what is sent waits for attach().
  GtkEmitter() = default;
  ~GtkEmitter() override;
  GtkEmitter(const GtkEmitter&) = delete;
  GtkEmitter& operator=(const GtkEmitter&) = delete;
  // UI thread, once: the view from now on; what waits goes out.
  void attach(WebKitWebView* view);
  void emit(std::string_view event, std::string payload_json) override;
  void emit_item(std::uint64_t id, std::string payload_json) override;

 private:
  static gboolean deliver(gpointer self);
  static void view_gone(gpointer self, GObject* view);
  // Called with push's answer: the first event to wait starts the idle source.
  void schedule(bool first);

  // Both touched on the UI thread only.
  WebKitWebView* view_ = nullptr;
  bool view_gone_ = false;
  PendingEvents pending_;
};

}  // namespace kelp::app::shell
