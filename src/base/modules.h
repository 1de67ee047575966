// Parts of the program that are loaded at run time, when first needed: a library the program
// does not link (the window backend, a database engine) is mapped only by its module.
#pragma once

#include <string>

#include "base/error.h"

namespace kolm {

// Where the module file name is looked for: beside the running program (the build tree), else
// in the installation's private folder, which neither ldconfig nor the library path reaches.
std::string ModulePath(const std::string& file_name);

// Opens the module (RTLD_NOW | RTLD_LOCAL) and finds its entry symbol; what the module is for
// names it in the error ("das Modul für PostgreSQL fehlt: ..."). A module is never unloaded.
Result<void*> LoadModuleEntry(const std::string& file_name, const char* symbol,
                              const std::string& what);

}  // namespace kolm
