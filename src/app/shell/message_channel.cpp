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

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  // The reply may be answered after this returns (a dialog): it holds its
  // own reference, dropped once the answer is sent.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  Reply answer([reply, context](std::string envelope) {
    JSCValue* text = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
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
  g_signal_connect_data(content, "script-message-with-reply-received::kelp", G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelp", nullptr);
}

}  // namespace kelp::app::shell
