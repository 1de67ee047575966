#include "platform/window_module.h"

#include <dlfcn.h>

#include <mutex>

#include "base/modules.h"

namespace kolm::platform {
namespace {

using Entry = int (*)(const WindowOptions*, ShellCallbacks*, int, char**, std::string*);
using CookiesEntry = void (*)(const char*, int, std::string*);

// Beside the program in the build tree; installed, in the private folder of every module.
std::string WindowModulePath() {
  return ModulePath(kWindowModule);
}

}  // namespace

Status RunWindowShellModule(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                            char** argv) {
  std::string path = WindowModulePath();
  // The module lives until the process ends; it is never unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module)
    return Error(std::string("das Fenstermodul fehlt: ") + dlerror(), ErrorCode::kUnavailable);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "kolm_run_window_shell"));
  if (!entry) return Error(std::string("das Fenstermodul ist unbrauchbar: ") + dlerror());
  std::string error;
  if (entry(&options, &callbacks, argc, argv, &error) != 0) return Error(error);
  return Status::Ok();
}

std::string WindowCookies(const CookieTarget& target) {
  std::string path = WindowModulePath();
  // Only a module already loaded for the window is asked; a handle of it is kept for good.
  static CookiesEntry entry = nullptr;
  static std::once_flag once;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!module) return "";
  std::call_once(once, [module] {
    entry = reinterpret_cast<CookiesEntry>(dlsym(module, "kolm_window_cookies"));
  });
  dlclose(module);  // the window's own handle keeps the module loaded
  if (!entry) return "";
  std::string out;
  entry(target.host.c_str(), target.secure ? 1 : 0, &out);
  return out;
}

}  // namespace kolm::platform
