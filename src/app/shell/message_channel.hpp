#pragma once
// The page's command channel: a script message handler with reply named
// "kelp". Each message is answered once with the JSON envelope of
// CommandChannel; a message from any origin but our page's is refused.

#include <webkit2/webkit2.h>

#include "app/command_channel.hpp"

namespace kelp::app::shell {

// `channel` must outlive the view.
void connect_message_channel(WebKitWebView* view, CommandChannel& channel);

}  // namespace kelp::app::shell
