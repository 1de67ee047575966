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
    if (!c.filename_to_uri || !c.launch_default_for_uri || !c.free || !c.error_free)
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
  if (!gio.filename_to_uri) return Error("Der Ordner konnte nicht geöffnet werden: GIO fehlt");
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(gio.filename_to_uri(dir.c_str(), nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (!uri) return Error(err ? err->message : "ungültiger Pfad");
  // The file manager is started and left running; nothing waits for it.
  if (!gio.launch_default_for_uri(uri.get(), nullptr, &raw)) {
    err.reset(raw);
    return Error(err ? err->message : "Der Ordner konnte nicht geöffnet werden.");
  }
  return Status::Ok();
}

}  // namespace kolm::local
