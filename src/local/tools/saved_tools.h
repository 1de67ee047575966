// The tools' members of connections.json: the tunnels and the sandbox.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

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

struct ToolsSaved {
  TunnelConfig tunnel;  // the legacy single tunnel
  std::vector<TunnelConfig> tunnels;
  SandboxConfig sandbox;

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit& visit);
  // The legacy tunnel becomes the list when the list is empty; entries get trimmed values, ids
  // and names.
  void Repair();
  bool operator==(const ToolsSaved&) const = default;
};

ToolsSaved& ToolsSavedOf(SavedFile& file);
const ToolsSaved& ToolsSavedOf(const SavedFile& file);

// Request bodies of the tunnel and sandbox starts, in the file form.
Result<TunnelConfig> TunnelConfigFromJson(const Json& j);
Result<SandboxConfig> SandboxConfigFromJson(const Json& j);

}  // namespace kolm::local
