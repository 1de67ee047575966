// The records of connections.json and their exact text form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolm::local {

struct Profile {
  std::string id, name, engine, host, port, user, password, database, ssl_mode, encrypt, path, url,
      api_key, db;
  bool operator==(const Profile&) const = default;
};

struct TunnelConfig {
  std::string id, name, mode;
  bool is_public = false;
  std::string port, listen, tunnel_id, hub_url, api_key;
  bool operator==(const TunnelConfig&) const = default;
};

struct SandboxConfig {
  std::string workspace, hub_url, api_key, mode;
  bool operator==(const SandboxConfig&) const = default;
};

struct Shortcut {
  std::string key;
  bool cmd = false, shift = false, alt = false, ctrl = false;
  // The shortcut as the menus show it: "Umschalt+Strg+J" (Command counts as Ctrl).
  std::string Label() const;
  bool operator==(const Shortcut&) const = default;
};

struct HubAuth {
  std::string endpoint, api_key, space_id, user_id, key_id;
  bool operator==(const HubAuth&) const = default;
};

struct SavedPrinter {
  std::string id, name, space_id, space_name, queue;
  int port = 0;
  bool operator==(const SavedPrinter&) const = default;
};

struct PrintJob {
  std::string id, printer_id, printer_name, queue, name, state, label, detail, at;
  bool operator==(const PrintJob&) const = default;
};

struct FolderLink {
  std::string id, path, space_id, space_name;
  bool enabled = false;
  std::string state, label, detail;
  bool operator==(const FolderLink&) const = default;
};

struct SavedFile {
  std::map<std::string, Profile> profiles;  // ascending byte order of the keys
  TunnelConfig tunnel;                      // the legacy single tunnel
  std::vector<TunnelConfig> tunnels;
  SandboxConfig sandbox;
  Shortcut shortcut;
  HubAuth hub;
  std::vector<SavedPrinter> printers;
  std::vector<PrintJob> print_jobs;
  std::vector<std::string> dismissed_jobs;
  std::vector<FolderLink> folders;
  bool launch_at_login = false, launch_chosen = false;
  bool notify = false, notify_chosen = false;
  bool web_menus_off = false;

  bool LaunchOn() const { return launch_at_login || !launch_chosen; }
  bool NotifyOn() const { return notify || !notify_chosen; }
  bool WebMenusOn() const { return !web_menus_off; }
  bool operator==(const SavedFile&) const = default;
};

// The file's text: two-space indentation, members in their fixed order, secrets left out, one
// final line feed.
std::string EncodeSavedFile(const SavedFile& file);

// Decodes the whole file; a syntax error or a member of the wrong type fails it whole. Unknown
// members are ignored, absent or null members keep their zero value.
Result<SavedFile> DecodeSavedFile(std::string_view text);

// Records in their file form, which the API shows too.
OrderedJson ShortcutJson(const Shortcut& s);
OrderedJson PrintJobJson(const PrintJob& j);
OrderedJson FolderLinkJson(const FolderLink& f);
// Decodes {key, cmd, shift, alt, ctrl}; null gives the empty shortcut.
Result<Shortcut> ShortcutFromJson(const Json& j);
// Request bodies of the tunnel and sandbox starts, in the file form.
Result<TunnelConfig> TunnelConfigFromJson(const Json& j);
Result<SandboxConfig> SandboxConfigFromJson(const Json& j);

}  // namespace kolm::local
