#include "app/shell/message_channel.hpp"

#include <memory>
#include <string>

#include "app/shell_config.hpp"

namespace kelp::app::shell {
namespace {

struct Binding {
  WebKitWebView* view;
  CommandChannel* channel;
};

// One envelope on its way to the page; holds a reference to each object.
struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;
};

gboolean send_answer(gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  JSCValue* text = jsc_value_new_string(pending->context, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, text);
  g_object_unref(text);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  // The reply may be answered after this returns (a dialog): it holds its
  // own reference, dropped once the answer is sent.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  Reply answer([reply, context](std::string envelope) {
    auto* pending = new PendingAnswer{reply, context, std::move(envelope)};
    // A command answered off the UI thread hops back to it; one answered
    // on it is sent at once, as before.
    if (g_main_context_is_owner(g_main_context_default())) {
      send_answer(pending);
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, send_answer, pending, nullptr);
    }
  });

  // Second lock beside the navigation policy: only our page is served.
  const char* uri = webkit_web_view_get_uri(binding->view);
  if (uri == nullptr || !on_page_origin(uri)) {
    answer.fail("commands are served only to the program's page");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  if (json == nullptr) {
    answer.fail("malformed command message");
    return TRUE;
  }
  std::string message(json);
  g_free(json);
  binding->channel->dispatch(message, std::move(answer));
  return TRUE;
}

}  // namespace

void connect_message_channel(WebKitWebView* view, CommandChannel& channel) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* binding = new Binding{view, &channel};
  g_signal_connect_data(
      content, "script-message-with-reply-received::kelp", G_CALLBACK(on_message), binding,
      [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelp", nullptr);
}

}  // namespace kelp::app::shell
