#include "platform/window_module.h"

#include <dlfcn.h>

#include "base/files.h"

namespace kolm::platform {
namespace {

using Entry = int (*)(const WindowOptions*, ShellCallbacks*, int, char**, std::string*);

std::string ProgramDir() {
  std::string program = ProgramPath();
  return program.empty() ? "." : DirName(program);
}

}  // namespace

Status RunWindowShellModule(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                            char** argv) {
  std::string path = JoinPath(ProgramDir(), kWindowModule);
  // The module lives until the process ends; it is never unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Error(std::string("das Fenstermodul fehlt: ") + dlerror());
  auto entry = reinterpret_cast<Entry>(dlsym(module, "kolm_run_window_shell"));
  if (!entry) return Error(std::string("das Fenstermodul ist unbrauchbar: ") + dlerror());
  std::string error;
  if (entry(&options, &callbacks, argc, argv, &error) != 0) return Error(error);
  return Status::Ok();
}

}  // namespace kolm::platform
