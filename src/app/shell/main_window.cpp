/*
 * Builds the window around the web view and starts the page's load. create_main_window makes the
 * web context, with its storage folders and page scheme, then the view, and connects the policy
 * handlers and the message channel before it loads, so that the first request already meets them.
 * The handlers keep no state and answer from their arguments alone. The label is kept on the
 * window as object data, which find_main_window reads back.
 */
#include "app/shell/main_window.hpp"

#include <string_view>

#include <fmt/format.h>

#include "app/shell/message_channel.hpp"
#include "app/shell/scheme_handler.hpp"

namespace kelp::app::shell {
namespace {

// The window's name, by which find_main_window looks it up.
constexpr const char* label_key = "kelp-window-label";

// TRUE tells WebKit that the decision was made here, so its default handling does not run.
// Responses and new windows are settled first because the cast below fits only a navigation
// action. A request without a URI is ignored like one off the page's origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && on_page_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Compares every identifier in the list, so with a WebKit that does not know the name nothing
// changes and nothing fails. The list is ours to release; its features are only borrowed from it.
void turn_off_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

void paint_window_background(GtkWindow* window, Rgba c) {
  GtkCssProvider* css = gtk_css_provider_new();
  // Doubled braces come out as single ones. Each channel becomes two hex digits, so 16, 24, 32
  // gives #101820; alpha is left out.
  std::string text = fmt::format("window.kelp-main {{ background-color: #{:02x}{:02x}{:02x}; }}", c.r, c.g, c.b);
  gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  gtk_style_context_add_class(style, "kelp-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

WebViewFolders default_webview_folders() {
  std::string id(app_identifier);
  gchar* data = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  // The strings copy both paths, so the GLib buffers can be freed before the return.
  WebViewFolders folders{data, cache};
  g_free(data);
  g_free(cache);
  return folders;
}

MainWindow create_main_window(GtkApplication* app, const ShellContext& context, CommandChannel& channel,
                              const WebViewFolders& folders) {
  const WindowConfig& config = context.window;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Must come before the load below, or the context would not know how to fetch the page.
  register_page_scheme(web_context, context.assets);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  turn_off_feature(settings, "LinkPreconnect");

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web_context);  // the view holds it
  // GDK wants channels from 0 to 1, so 51 becomes 0.2; dividing by the integer 255 would leave
  // only 0 or 1.
  const GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                           config.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  // The `create` signal stays unconnected: the view opens no new windows.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  connect_message_channel(view, channel);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  // The window owns this copy, and g_free releases it along with the window.
  g_object_set_data_full(G_OBJECT(window), label_key, g_strdup(std::string(config.label).c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  paint_window_background(GTK_WINDOW(window), config.background);
  // The smallest size is the view's: the inner size, whatever the frame.
  gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
  // The container takes over the view's floating reference, so no unref is due here.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  std::string page = std::string(page_prefix) + std::string(config.page);
  webkit_web_view_load_uri(view, page.c_str());
  return MainWindow{GTK_WINDOW(window), view};
}

void present_main_window(GtkWindow* window) {
  gtk_window_deiconify(window);
  // GDK_CURRENT_TIME on X11 takes the user time that the activation's
  // startup id carried, so the window manager lets us take the focus.
  gtk_window_present_with_time(window, gtk_get_current_event_time());
}

// Windows without a label are passed over. The match is on the literal "main", so a window made
// with another config.label is not found. The list belongs to the application and must not be
// freed.
GtkWindow* find_main_window(GtkApplication* app) {
  for (GList* l = gtk_application_get_windows(app); l != nullptr; l = l->next) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), label_key));
    if (label != nullptr && std::string_view(label) == "main") return GTK_WINDOW(l->data);
  }
  return nullptr;
}

}  // namespace kelp::app::shell
