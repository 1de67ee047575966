#include "platform/linux/autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/path_watch.h"

namespace kolm::platform {
namespace {

constexpr char kFileName[] = "kolm-desktop.desktop";
constexpr char kWriteError[] = "Der automatische Start konnte nicht eingerichtet werden";
constexpr char kRemoveError[] = "Der automatische Start konnte nicht abgeschaltet werden";

// A quoted Exec argument: first the quoting rule ("`$\ escaped), then the string rule of all
// values (backslash doubled, control characters escaped); "%" is doubled so it is no field code.
std::string QuoteExecArgument(const std::string& arg) {
  // A backslash passes through both rules and ends up as four: a\b becomes a\\b here and a\\\\b
  // below, while $ becomes \$ and then \\$.
  std::string quoted;
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool InstalledProgram(const std::string& executable) {
  if (const char* forced = std::getenv("KOLM_AUTOSTART"); forced && *forced)
    return std::string(forced) == "1";
  for (std::string dir = DirName(executable); dir != "/" && dir != "."; dir = DirName(dir)) {
    for (const char* mark : {"CMakeCache.txt", "CMakeLists.txt", ".git"})
      if (Exists(JoinPath(dir, mark))) return false;
  }
  return true;
}

Result<std::string> AutostartPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config;
  // A relative XDG_CONFIG_HOME counts as unset; an unset or empty HOME then falls back to the
  // password database.
  if (xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) return Error("der Benutzerordner ist nicht bekannt");
    config = JoinPath(h, ".config");
  }
  return JoinPath(JoinPath(config, "autostart"), kFileName);
}

std::string AutostartEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=KOLM AI\n"
         "Exec=" +
         QuoteExecArgument(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status SetAutostart(bool enabled, const std::string& executable) {
  Result<std::string> path = AutostartPath();
  if (!path.ok()) return path.error().Wrap(enabled ? kWriteError : kRemoveError);
  if (!enabled) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return Error("unlink " + *path + ": " + ErrnoError(errno).message()).Wrap(kRemoveError);
    return Status::Ok();
  }
  if (executable.empty() || executable[0] != '/')
    return Error("der Programmpfad ist nicht absolut: " + executable).Wrap(kWriteError);
  if (!InstalledProgram(executable)) {
    // An entry that already points here (an earlier start wrote it) goes, before it turns dead.
    Result<FileRead> old = ReadWholeFile(*path);
    if (old.ok() &&
        old->contents.find("\nExec=" + QuoteExecArgument(executable) + "\n") != std::string::npos)
      ::unlink(path->c_str());
    return Error(executable +
                 " liegt in einem Quell- oder Build-Ordner (nach der Installation wird er "
                 "eingerichtet; KOLM_AUTOSTART=1 richtet ihn trotzdem ein)")
        .Wrap(kWriteError);
  }
  if (Status s = MakeDirs(DirName(*path), 0700); !s.ok()) return s.error().Wrap(kWriteError);
  if (Status s = ReplaceFile(*path, AutostartEntry(executable), ".kolm-desktop-"); !s.ok())
    return s.error().Wrap(kWriteError);
  // Session managers read the entry as any other desktop file: world-readable like its peers.
  if (::chmod(path->c_str(), 0644) != 0)
    return Error("chmod " + *path + ": " + ErrnoError(errno).message()).Wrap(kWriteError);
  return Status::Ok();
}

bool AutostartPresent() {
  Result<std::string> path = AutostartPath();
  return path.ok() && Exists(*path);
}

uint64_t AutostartVersion() {
  // Asked on every state answer: inotify keeps it instead of a stat of the file.
  static PathWatches& watches = *new PathWatches;  // asked until the last thread ends
  Result<std::string> path = AutostartPath();
  if (!path.ok()) return 0;
  return watches.Version(*path, [&] { return std::vector<std::string>{*path}; });
}

}  // namespace kolm::platform
