#pragma once
// Events to the page through window.__kelpEmit(name, payload), both passed as
// string arguments of the call, never spliced into script text. Callable from
// any thread: each event hops to the UI thread's main context, in order.

#include <webkit2/webkit2.h>

#include "app/emitter.hpp"

namespace kelp::app::shell {

class GtkEmitter final : public Emitter {
 public:
  // The view must live as long as the emitter is used (the program's window
  // lives until the process ends).
  explicit GtkEmitter(WebKitWebView* view) : view_(view) {}
  void emit(std::string_view event, std::string payload_json) override;

 private:
  WebKitWebView* view_;
};

}  // namespace kelp::app::shell
