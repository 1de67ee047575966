/*
 * Turns a module's file name into a path, maps that file with dlopen and returns the address of
 * one symbol in it; either step failing gives a kUnavailable error carrying dlerror's text.
 */
#include "base/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"

#ifndef KOLM_MODULE_DIR
#define KOLM_MODULE_DIR "."
#endif

namespace kolm {

std::string ModulePath(const std::string& file_name) {
  std::string program = ProgramPath();
  std::string dir = program.empty() ? "." : DirName(program);
  std::string beside = JoinPath(dir, file_name);
  // Only existence counts here: a file that is present but cannot be loaded still wins, and dlopen
  // reports it.
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  // Normalised, so that messages name /usr/libexec/... rather than /usr/bin/../libexec/...
  return std::filesystem::path(JoinPath(JoinPath(dir, KOLM_MODULE_DIR), file_name))
      .lexically_normal()
      .string();
}

Result<void*> LoadModuleEntry(const std::string& file_name, const char* symbol,
                              const std::string& what) {
  std::string path = ModulePath(file_name);
  // RTLD_NOW binds every function at once, so an unresolved one fails here rather than at its
  // first call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module)
    return Error("das Modul für " + what + " fehlt: " + dlerror(), ErrorCode::kUnavailable);
  void* entry = dlsym(module, symbol);
  if (!entry)
    return Error("das Modul für " + what + " ist unbrauchbar: " + dlerror(),
                 ErrorCode::kUnavailable);
  return entry;
}

}  // namespace kolm
