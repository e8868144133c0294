#pragma once
// The program's one window, "main": the web view showing our page, locked to
// it. Navigation off kelp://app/ is refused (a dropped file or a link would
// otherwise navigate), no new windows, no context menu (its "Download Linked
// File" sends a request past the policy), no link preconnect (a refused link
// click would still open a TCP connection), every permission denied and no
// developer extras. WebKitGTK has no zoom shortcuts of its own.

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/command_channel.hpp"
#include "app/shell_config.hpp"

namespace kelp::app::shell {

struct MainWindow {
  GtkWindow* window;
  WebKitWebView* view;
};

// Where the web view keeps its storage (local storage, IndexedDB) and cache.
struct WebViewFolders {
  std::string data;   // $XDG_DATA_HOME/dev.kelp.app/webview
  std::string cache;  // $XDG_CACHE_HOME/dev.kelp.app
};
WebViewFolders default_webview_folders();

// UI thread, after GTK is initialised. `context` and `channel` must outlive
// the window. The page starts loading at once; the window is not shown yet
// (gtk_widget_show_all).
MainWindow create_main_window(GtkApplication* app, const ShellContext& context, CommandChannel& channel,
                              const WebViewFolders& folders);

// Brings the window to the front with the focus: deiconify, raise, focus.
void present_main_window(GtkWindow* window);

// The window labelled "main" of `app`, or null.
GtkWindow* find_main_window(GtkApplication* app);

}  // namespace kelp::app::shell
