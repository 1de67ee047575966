// File helpers: the configuration folder and whole-file replacement that never leaves a torn file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm {

// The application's folder: $XDG_CONFIG_HOME/Kolm when that is an absolute path, else
// $HOME/.config/Kolm. Fails when no home folder is known.
Result<std::string> AppConfigDir();
// The same for what the program keeps but the user does not edit: $XDG_STATE_HOME/Kolm, else
// $HOME/.local/state/Kolm.
Result<std::string> AppStateDir();

// A settings folder (folder) or file that another user owns or that group or others may write
// fails with a German message naming it; a missing one passes.
Status CheckOwnSettings(const std::string& path, bool folder);

// Creates the folder and its missing parents with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);

struct FileRead {
  bool missing = false;  // the file does not exist; contents is empty
  std::string contents;
};
Result<FileRead> ReadWholeFile(const std::string& path);

// Replaces path as a whole: writes a temporary file named temp_prefix + random number in the same
// folder (mode 0600), fsyncs it, renames it over path and fsyncs the folder. On failure the old
// file stays and no temporary file is left behind. The temporary file is locked (flock) while it
// exists, so that RemoveStaleTempFiles of another process leaves it alone.
Status ReplaceFile(const std::string& path, std::string_view bytes, std::string_view temp_prefix);

// Removes what a ReplaceFile that never finished (the process was killed) left in dir: regular
// files named temp_prefix + decimal digits that no live writer holds locked. Returns how many.
int RemoveStaleTempFiles(const std::string& dir, std::string_view temp_prefix);

// A number that changes when the file is replaced, edited or removed: its device, inode, size
// and modification and change times, mixed. Edits that keep the size within one tick of the
// file system's clock go unseen.
uint64_t FileVersion(const std::string& path);
// Mixes value into a running version number.
uint64_t MixVersion(uint64_t seed, uint64_t value);

// Absolute path of the running program; empty when it cannot be read.
std::string ProgramPath();

std::string DirName(const std::string& path);
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace kolm
