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

}  // namespace

Result<std::filesystem::path, std::string> reveal_target(const std::vector<engine::ItemView>& items,
                                                         std::uint64_t id) {
  for (const auto& item : items) {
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
  if (bus == nullptr) return error;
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
  // No callback: the message goes out flagged as wanting no reply, and
  // nothing of ours waits for the file manager.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace kelp::app
