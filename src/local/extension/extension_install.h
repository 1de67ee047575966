// Writes the extension out of the program, keeps its key, packs it with a Chromium-family
// browser and registers the package with the browsers that read per-user registrations.
#pragma once

#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "local/extension/extension_status.h"

namespace kolm::local {

struct BrowserTarget {
  std::string name;          // shown in the status
  std::string external_dir;  // <data folder>/External Extensions
  // Google Chrome on Linux reads registrations only from system folders.
  bool reads_user_registrations = true;
};

// Where the installer works; DefaultInstallerEnv() for the real machine, tests build their own.
struct InstallerEnv {
  std::string app_dir;  // the application folder; empty when unknown
  std::vector<BrowserTarget> browsers;
  std::vector<std::string> packers;  // executables tried in order
  const EmbeddedTree* payload = nullptr;
};
InstallerEnv DefaultInstallerEnv();
// What DefaultInstallerEnv's folders are made from: the same key, the same folders.
std::string DefaultInstallerEnvKey();

// The payload carried by the program.
const EmbeddedTree& ExtensionPayload();

std::string ExtensionDir(const InstallerEnv& env);
std::string ExtensionKeyPath(const InstallerEnv& env);
// The packaged manifest's version, "0.0.0" when it has none.
std::string ExtensionVersion(const EmbeddedTree& payload);
// The first packer that exists and is not a folder, or empty.
std::string FindChrome(const InstallerEnv& env);
Status MaterializeExtension(const InstallerEnv& env, const std::string& endpoint);
// Folders that get a registration: the reading browsers with a data folder, else the first
// reading browser alone.
std::vector<std::string> BrowserExternalDirs(const InstallerEnv& env);
Status RegisterExternalExtension(const InstallerEnv& env, const std::string& id,
                                 const std::string& crx, const std::string& version);
std::vector<std::string> InstalledBrowsers(const InstallerEnv& env, const std::string& id);

ExtensionStatus ExtensionStatusIn(const InstallerEnv& env, const std::string& endpoint);
uint64_t ExtensionStatusVersionIn(const InstallerEnv& env);
// The files and folders whose changes change the status.
std::vector<std::string> ExtensionStatusPaths(const InstallerEnv& env);
Result<ExtensionStatus> InstallExtension(const InstallerEnv& env, const std::string& endpoint);
ExtensionStatus RemoveExtension(const InstallerEnv& env, const std::string& endpoint);

// Writes bytes as path with mode 0644, never leaving a torn file.
Status WritePublicFile(const std::string& path, std::string_view bytes);

}  // namespace kolm::local
