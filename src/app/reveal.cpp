#include "app/reveal.hpp"

#include <system_error>

#include <gio/gio.h>

#include "base/same_folder.hpp"

namespace kelp::app {
namespace {

// The session bus, kept for the process's life; a closed one is replaced.
GDBusConnection* session_bus(std::string& error) {
  static GDBusConnection* bus = nullptr;
  if (bus != nullptr && g_dbus_connection_is_closed(bus)) {
    g_object_unref(bus);
    bus = nullptr;
  }
  if (bus == nullptr) {
    GError* e = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (bus == nullptr) {
      error = e != nullptr ? e->message : "cannot reach the session bus";
      if (e != nullptr) g_error_free(e);
    }
  }
  return bus;
}

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
// The bus answers its own questions, and a refused call, at once; the bound
// is for a bus that has stopped answering.
constexpr int kBusTimeoutMs = 5000;

// The error's text without GDBus's prefix of the remote error's name: the
// description as the bus or the file manager gave it.
std::string take_message(GError* e, const char* fallback) {
  if (e == nullptr) return fallback;
  g_dbus_error_strip_remote_error(e);
  std::string text = e->message;
  g_error_free(e);
  return text;
}

Result<GVariant*, std::string> ask_bus(GDBusConnection* bus, const char* method, GVariant* args,
                                       const GVariantType* answer) {
  GError* e = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, answer, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
  if (r == nullptr) return take_message(e, "the session bus did not answer");
  return r;
}

// Whether the file manager's name has an owner now, or the bus can start one.
Result<bool, std::string> file_manager_known(GDBusConnection* bus) {
  auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), G_VARIANT_TYPE("(b)"));
  if (!owned) return owned.error();
  gboolean has_owner = FALSE;
  g_variant_get(*owned, "(b)", &has_owner);
  g_variant_unref(*owned);
  if (has_owner) return true;

  auto names = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!names) return names.error();
  GVariantIter* iter = nullptr;
  g_variant_get(*names, "(as)", &iter);
  bool activatable = false;
  const gchar* name = nullptr;
  while (!activatable && g_variant_iter_next(iter, "&s", &name)) activatable = g_strcmp0(name, kFileManager) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(*names);
  return activatable;
}

// What the user reads when nothing showed the file: what happened, where to
// find the file by hand, then the system's own words.
std::string unanswered(const std::filesystem::path& file, const std::string& why) {
  return "No file manager answered. The file is in " + file.parent_path().string() + ". " + why;
}

}  // namespace

Result<std::filesystem::path, std::string> reveal_target(const std::vector<engine::ItemView>& items,
                                                         engine::DownloadId id) {
  for (const auto& view : items) {
    const engine::Record& item = view.record;
    if (item.id != id) continue;
    if (!item.path || !item.path->has_parent_path()) break;
    if (!base::same_folder(item.path->parent_path(), item.dir)) break;
    std::error_code ec;
    (void)std::filesystem::status(*item.path, ec);
    if (ec) break;
    return Result<std::filesystem::path, std::string>(boost::system::in_place_value, *item.path);
  }
  return Result<std::filesystem::path, std::string>(boost::system::in_place_error, kFileGone);
}

Result<void, std::string> show_in_file_manager(const std::filesystem::path& file) {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (bus == nullptr) return unanswered(file, error);
  GError* e = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &e);
  if (uri == nullptr) {
    error = e != nullptr ? e->message : "cannot make a link of the file's path";
    if (e != nullptr) g_error_free(e);
    return error;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  GVariant* args = g_variant_ref_sink(g_variant_new("(ass)", &uris, ""));

  auto known = file_manager_known(bus);
  if (known && *known) {
    // No callback: the message goes out flagged as wanting no reply, and
    // nothing of ours waits for the file manager (which may first have to
    // be started).
    g_dbus_connection_call(bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems", args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  } else if (known) {
    // Nothing can show it: the bus refuses the call at once, and its answer
    // says why in the system's words.
    GVariant* r =
        g_dbus_connection_call_sync(bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems", args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
    if (r != nullptr) {
      g_variant_unref(r);
    } else {
      error = take_message(e, "the file manager did not answer");
    }
  } else {
    error = known.error();
  }
  g_variant_unref(args);
  if (!error.empty()) return unanswered(file, error);
  return {};
}

}  // namespace kelp::app
