#include "local/extension/extension_open.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace kolm::local {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

}  // namespace

Status OpenExtensionFolder(const InstallerEnv& env) {
  std::string dir = ExtensionDir(env);
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("Die Extension ist noch nicht installiert.");
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(dir.c_str(), nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (!uri) return Error(err ? err->message : "ungültiger Pfad");
  // The file manager is started and left running; nothing waits for it.
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    err.reset(raw);
    return Error(err ? err->message : "Der Ordner konnte nicht geöffnet werden.");
  }
  return Status::Ok();
}

}  // namespace kolm::local
