// The members of the state snapshot in their order. Each part of the snapshot writes the members
// of its slot; the order is only read here.
#pragma once

namespace kolm::local {

enum class SnapshotSlot {
  kDatabases,  // "profiles"
  kEndpoint,   // "endpoint"
  kTools,      // "tunnels", "sandbox"
  kPrint,      // "printers", "printJobs"
  kFolders,    // "folders"
  kSettings,   // "launchAtLogin", "notify", "webMenus", "shell", "launchNote"
  kExtension,  // "extension"
  kSpaces,     // "spaces"
  kShortcut,   // "shortcut"
  kLast,       // parts without a place of their own, after all others
};

}  // namespace kolm::local
