#include "app/shell/folder_picker.hpp"

#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace kelp::app::shell {
namespace {

struct Pending {
  Reply reply;
  GtkFileChooserNative* chooser;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // A path the page could not hold as text is no choice it can use.
      if (base::is_valid_utf8(chosen)) answer = base::json::compact(base::json::text(chosen));
      g_free(chosen);
    }
  }
  pending->reply.ok(answer);
  g_object_unref(pending->chooser);
  delete pending;
}

}  // namespace

bool FolderPicker::handle(const Invocation& invocation, Reply& reply) {
  if (invocation.name != "plugin:dialog|open") return false;
  // The page sends {options: {directory, defaultPath}}; a bare object works too.
  const base::json::Value* options = invocation.args.find("options");
  if (options == nullptr) options = &invocation.args;
  const base::json::Value* start = options->find("defaultPath");

  GtkWindow* parent = nullptr;
  if (auto* app = GTK_APPLICATION(g_application_get_default())) parent = gtk_application_get_active_window(app);
  // Without a title GTK names the dialog after the program; the page asks
  // for one folder only, the one downloads are saved to.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Choose the download folder", parent,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (start != nullptr && start->kind() == base::json::Kind::String && !start->as_string().empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->as_string().c_str());
  }
  auto* pending = new Pending{std::move(reply), chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return true;
}

}  // namespace kelp::app::shell
