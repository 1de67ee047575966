// The file and folder chooser. It runs on the main loop while the asking worker waits.
#include <condition_variable>
#include <mutex>

#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

// Lives on the waiting worker's stack, so the main loop may touch it only until that worker sees
// done. mu guards done and path; parent and directories are set before the request is handed over.
struct PickRequest {
  std::function<GtkWindow*()> parent;
  bool directories = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string path;
};

// Notifies with mu still held: the worker cannot leave its wait and destroy cv before the call is
// over.
void Finish(PickRequest* r, std::string path) {
  std::lock_guard<std::mutex> lock(r->mu);
  r->path = std::move(path);
  r->done = true;
  r->cv.notify_all();
}

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* r = static_cast<PickRequest*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (f) path = f;
    g_free(f);
  }
  // A native dialog belongs to its creator, not to GTK, so the reference from Show is dropped
  // here. Without an accepted file the path stays empty, and the worker gets an empty string, not
  // an error.
  g_object_unref(dialog);
  Finish(r, std::move(path));
}

gboolean Show(gpointer data) {
  auto* r = static_cast<PickRequest*>(data);
  GtkWindow* parent = r->parent ? r->parent() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      r->directories ? "Ordner auswählen" : "Datei auswählen", parent,
      r->directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Auswählen", "_Abbrechen");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), r);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::string> PickPathFromWorker(std::function<GtkWindow*()> parent, bool directories) {
  // On the main thread the wait below would block the very loop that has to run Show and
  // OnResponse.
  if (g_main_context_is_owner(g_main_context_default()))
    return Error("die Dateiauswahl darf nicht vom Fensterfaden aus geöffnet werden");
  PickRequest r;
  r.parent = std::move(parent);
  r.directories = directories;
  g_main_context_invoke(nullptr, Show, &r);
  // No time limit: the request waits as long as the user decides.
  std::unique_lock<std::mutex> lock(r.mu);
  r.cv.wait(lock, [&] { return r.done; });
  return r.path;
}

}  // namespace kolm::platform::gtk
