/*
 * Looks for the kolm tool in a fixed order, cheap file checks first and the login shell last.
 * DefaultCliSearch collects the places from the environment, the program's own path and the
 * password database; FindCLIIn takes its places from the struct it is given, so a caller can point
 * it elsewhere.
 */
#include "local/tools/cli_locator.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "local/tools/process.h"

namespace kolm::local {
namespace {

const char kNotFound[] = "die KOLM-CLI wurde nicht gefunden";

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// Exists (links followed) and is no directory; the executable bit is not looked at.
bool Usable(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A regular executable file named kolm in one of PATH's folders; an empty entry is the working
// folder.
std::string SearchPath(const std::string& path) {
  size_t start = 0;
  // With <= an empty entry at the end still counts: for "/a:" the second round starts at 3, the
  // length, and tries ./kolm. An empty PATH gives that one candidate too.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string candidate =
        colon == start ? std::string("./kolm") : path.substr(start, colon - start) + "/kolm";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return {};
}

// The last line the login shell prints: profile banners come first.
std::string AskLoginShell(const CliSearch& s) {
  if (s.login_shell.empty()) return {};
  SpawnOptions quiet;
  // Both streams would share one pipe, and a warning could then pass for the path.
  quiet.discard_stderr = true;
  auto proc = StartCommand(s.login_shell, {"-lc", "command -v kolm"}, OwnEnvironment(), quiet);
  if (!proc.ok()) return {};
  auto end = (*proc)->WaitFor(s.shell_timeout);
  if (!end) {
    (*proc)->Signal(SIGKILL);
    (*proc)->Wait();
    return {};
  }
  if (end->description != "exit status 0") return {};
  // Trimming first drops the final newline, which would otherwise leave an empty last line: a
  // banner line, then /x/kolm and a newline, gives /x/kolm.
  std::string out = Trim((*proc)->out().String());
  size_t nl = out.find_last_of('\n');
  return nl == std::string::npos ? out : Trim(std::string_view(out).substr(nl + 1));
}

}  // namespace

std::string LoginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes then serve.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw;
  passwd* found = nullptr;
  // found stays null when the user has no entry, even though the call returns 0. pw_shell points
  // into buf, so it is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell)
    return found->pw_shell;
  std::string shell = Env("SHELL");
  return shell.empty() ? "/bin/sh" : shell;
}

CliSearch DefaultCliSearch() {
  CliSearch s;
  s.env_bin = Env("KOLM_CLI_BIN");
  s.path = Env("PATH");
  s.home = Env("HOME");
  // The build and its installation put kolm beside kolm-desktop.
  if (std::string exe = ProgramPath(); !exe.empty()) s.fixed_dirs.push_back(DirName(exe));
  s.fixed_dirs.push_back("/usr/local/bin");
  s.fixed_dirs.push_back("/usr/bin");
  s.login_shell = LoginShell();
  return s;
}

Result<std::string> FindCLIIn(const CliSearch& s) {
  // An unusable KOLM_CLI_BIN is no error; the search just goes on.
  if (std::string bin = Trim(s.env_bin); Usable(bin)) return bin;
  std::vector<std::string> candidates;
  if (std::string hit = SearchPath(s.path); !hit.empty()) candidates.push_back(hit);
  if (!s.home.empty()) {
    candidates.push_back(JoinPath(JoinPath(s.home, "bin"), "kolm"));
    candidates.push_back(JoinPath(JoinPath(s.home, ".local/bin"), "kolm"));
  }
  for (const auto& dir : s.fixed_dirs) candidates.push_back(JoinPath(dir, "kolm"));
  for (const auto& c : candidates)
    if (Usable(c)) return c;
  if (std::string said = AskLoginShell(s); !said.empty()) return said;
  return Error(kNotFound);
}

}  // namespace kolm::local
