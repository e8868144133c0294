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
  // The view must live as long as the emitter is used (the program's window
  // lives until the process ends), and so must the emitter.
  explicit GtkEmitter(WebKitWebView* view) : view_(view) {}
  // Without a view yet: what is sent waits for attach().
  GtkEmitter() : view_(nullptr) {}
  // UI thread, once: the view from now on; what waits goes out.
  void attach(WebKitWebView* view);
  void emit(std::string_view event, std::string payload_json) override;
  void emit_item(std::uint64_t id, std::string payload_json) override;

 private:
  static gboolean deliver(gpointer self);
  // Called with push's answer: the first event to wait starts the idle source.
  void schedule(bool first);

  WebKitWebView* view_;
  PendingEvents pending_;
};

}  // namespace kelp::app::shell
