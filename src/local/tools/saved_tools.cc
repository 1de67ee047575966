/*
 * Maps the tunnels and the sandbox between their structs and JSON through one member table per
 * struct, used for the saved file and for request bodies alike. Read fills the section, Repair
 * brings older or incomplete entries into the current form, Write puts it back, and VisitSecrets
 * hands out each API key with a name for its place.
 */
#include "local/tools/saved_tools.h"

#include "base/random.h"
#include "base/text.h"
#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

const RegisterSavedSection<ToolsSaved> kToolsSection(FileSlot::kTools);

// Reading and writing share this table, so a new field needs one entry here; without it the value
// would be lost on saving.
const Member<TunnelConfig> kTunnel[] = {
    {"id", &TunnelConfig::id, kSet},
    {"name", &TunnelConfig::name, kSet},
    {"mode", &TunnelConfig::mode, kSet},
    {"public", &TunnelConfig::is_public, kSet},
    {"port", &TunnelConfig::port, kSet},
    {"listen", &TunnelConfig::listen, kSet},
    {"tunnelId", &TunnelConfig::tunnel_id, kSet},
    {"hubUrl", &TunnelConfig::hub_url, kSet},
    {"apiKey", &TunnelConfig::api_key, kSecret},
};

const Member<SandboxConfig> kSandbox[] = {
    {"workspace", &SandboxConfig::workspace, kSet},
    {"hubUrl", &SandboxConfig::hub_url, kSet},
    {"apiKey", &SandboxConfig::api_key, kSecret},
    {"mode", &SandboxConfig::mode, kSet},
};

TunnelConfig DecodeTunnel(const Json& j) {
  return DecodeRecord(j, kTunnel);
}

}  // namespace

ToolsSaved& ToolsSavedOf(SavedFile& file) {
  return file.Section<ToolsSaved>();
}
const ToolsSaved& ToolsSavedOf(const SavedFile& file) {
  return file.Section<ToolsSaved>();
}

void ToolsSaved::Read(const FieldReader& r) {
  // An absent member leaves the defaults in place.
  if (const Json* t = r.Get("tunnel")) tunnel = DecodeTunnel(*t);
  r.List("tunnels", &tunnels, DecodeTunnel);
  if (const Json* s = r.Get("sandbox")) sandbox = DecodeRecord(*s, kSandbox);
}

void ToolsSaved::Write(OrderedJson& file) const {
  file["tunnel"] = EncodeRecord(tunnel, kTunnel);
  WriteList(file, "tunnels", tunnels, [](const TunnelConfig& t) { return EncodeRecord(t, kTunnel); });
  file["sandbox"] = EncodeRecord(sandbox, kSandbox);
}

void ToolsSaved::VisitSecrets(const SecretVisit& visit) {
  // The separate name matters because Repair copies the legacy tunnel with its id: both entries
  // can then carry the same id.
  visit({"legacyTunnel.apiKey", tunnel.id}, tunnel.api_key);
  for (auto& t : tunnels) visit({"tunnel.apiKey", t.id}, t.api_key);
  visit({"sandbox.apiKey", ""}, sandbox.api_key);
}

void ToolsSaved::Repair() {
  // A blank port means that there is no legacy tunnel to take over.
  if (tunnels.empty() && !IsBlank(tunnel.port)) {
    TunnelConfig t = tunnel;
    t.mode = "expose";
    t.is_public = true;
    tunnels.push_back(std::move(t));
  }
  for (auto& t : tunnels) {
    t.port = Trim(t.port);
    t.tunnel_id = Trim(t.tunnel_id);
    t.listen = Trim(t.listen);
    // An entry without a mode becomes public even if it was stored with false.
    if (t.mode.empty()) {
      t.mode = "expose";
      t.is_public = true;
    }
    if (t.id.empty()) t.id = NewID();
    // Runs after the port is trimmed: " 8080 " gives "Tunnel 8080".
    if (IsBlank(t.name)) t.name = "Tunnel " + t.port;
  }
}

// A malformed field throws FieldError while decoding; here it becomes an error result for the
// request.
Result<TunnelConfig> TunnelConfigFromJson(const Json& j) {
  try {
    return DecodeRecord(j, kTunnel);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

Result<SandboxConfig> SandboxConfigFromJson(const Json& j) {
  try {
    return DecodeRecord(j, kSandbox);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

}  // namespace kolm::local
