#include "local/extension/extension_open.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace kolm::local {
namespace {

// GIO is opened when a folder is to be shown, not at every start of the agent.
struct GioCalls {
  gchar* (*filename_to_uri)(const gchar*, const gchar*, GError**) = nullptr;
  gboolean (*launch_default_for_uri)(const char*, GAppLaunchContext*, GError**) = nullptr;
  void (*free)(gpointer) = nullptr;
  void (*error_free)(GError*) = nullptr;
  GQuark (*io_error_quark)() = nullptr;
};

const GioCalls& Gio() {
  static const GioCalls calls = [] {
    GioCalls c;
    // Kept for good: GLib is never unloaded.
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return c;
    c.filename_to_uri =
        reinterpret_cast<decltype(c.filename_to_uri)>(dlsym(lib, "g_filename_to_uri"));
    c.launch_default_for_uri = reinterpret_cast<decltype(c.launch_default_for_uri)>(
        dlsym(lib, "g_app_info_launch_default_for_uri"));
    c.free = reinterpret_cast<decltype(c.free)>(dlsym(lib, "g_free"));
    c.error_free = reinterpret_cast<decltype(c.error_free)>(dlsym(lib, "g_error_free"));
    c.io_error_quark = reinterpret_cast<decltype(c.io_error_quark)>(dlsym(lib, "g_io_error_quark"));
    if (!c.filename_to_uri || !c.launch_default_for_uri || !c.free || !c.error_free ||
        !c.io_error_quark)
      return GioCalls{};
    return c;
  }();
  return calls;
}

struct GErrorFree {
  void operator()(GError* e) const { Gio().error_free(e); }
};
struct GFree {
  void operator()(char* p) const { Gio().free(p); }
};

}  // namespace

Status OpenExtensionFolder(const InstallerEnv& env) {
  std::string dir = ExtensionDir(env);
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("Die Extension ist noch nicht installiert.");
  const GioCalls& gio = Gio();
  // The folder is named in every failure, so it can still be opened by hand.
  const std::string failed = "Der Ordner " + dir + " konnte nicht geöffnet werden";
  if (!gio.filename_to_uri) return Error(failed + ": GIO fehlt (sudo apt install libglib2.0-0)");
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(gio.filename_to_uri(dir.c_str(), nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (!uri) return Error(failed + ": " + (err ? err->message : "ungültiger Pfad"));
  // The file manager is started and left running; nothing waits for it.
  if (!gio.launch_default_for_uri(uri.get(), nullptr, &raw)) {
    err.reset(raw);
    std::string why = err ? err->message : "";
    if (err && err->domain == gio.io_error_quark() && err->code == G_IO_ERROR_NOT_SUPPORTED)
      return Error(failed +
                   ": kein Dateimanager eingerichtet (einen installieren, etwa mit sudo apt "
                   "install nautilus, oder mit xdg-mime default DATEI.desktop inode/directory "
                   "festlegen): " +
                   why);
    return Error(why.empty() ? failed + "." : failed + ": " + why);
  }
  return Status::Ok();
}

}  // namespace kolm::local
