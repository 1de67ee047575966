// Finding the companion tool `kolm` on this machine; searched anew for every start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolm::local {

// Where the search looks, in its order; DefaultCliSearch fills it from the running process.
struct CliSearch {
  std::string env_bin;                  // KOLM_CLI_BIN
  std::string path;                     // PATH
  std::string home;                     // ~/bin, ~/.local/bin
  std::vector<std::string> fixed_dirs;  // the program's own folder, /usr/local/bin, /usr/bin
  std::string login_shell;              // run with -lc "command -v kolm"
  std::chrono::milliseconds shell_timeout{5000};
};

CliSearch DefaultCliSearch();

// The first hit: KOLM_CLI_BIN, PATH, the home folder's bin folders, the fixed folders, then what
// the user's login shell says.
Result<std::string> FindCLIIn(const CliSearch& search);
inline Result<std::string> FindCLI() {
  return FindCLIIn(DefaultCliSearch());
}

// The user's login shell: the password database's entry, else $SHELL, else /bin/sh.
std::string LoginShell();

}  // namespace kolm::local
