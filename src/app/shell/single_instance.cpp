/*
 * Sends the running instance an Activate call over D-Bus, passing on this start's focus tokens,
 * then ends the process.
 */
#include "app/shell/single_instance.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace kelp::app::shell {

void hand_over_and_exit(GApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus != nullptr) {
    std::string id = g_application_get_application_id(app);
    std::string path = "/" + id;
    // An id of dev.kelp.app gives the object path /dev/kelp/app.
    std::replace(path.begin(), path.end(), '.', '/');
    // The startup id lets the running copy take the focus under focus-stealing
    // prevention: it carries the time of the user's start.
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    // g_variant_new_string requires valid UTF-8, so a value that is not is left out.
    if (const char* startup = g_getenv("DESKTOP_STARTUP_ID");
        startup != nullptr && g_utf8_validate(startup, -1, nullptr)) {
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
    }
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && g_utf8_validate(token, -1, nullptr)) {
      g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token));
    }
    // Building the argument uses up the builder's contents. With no error out-parameter, a failure
    // or timeout shows only as a null reply.
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.freedesktop.Application",
                                                  "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // _exit runs no atexit handlers or static destructors.
  _exit(0);
}

}  // namespace kelp::app::shell
