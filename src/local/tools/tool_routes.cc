#include "local/tools/tool_routes.h"

#include <optional>

#include "base/text.h"
#include "local/tools/sandbox.h"
#include "local/tools/tunnels.h"

namespace kolm::local {
namespace {

// The body never chooses the hub or the key: both come from the current instance.
std::optional<ApiResponse> ApplyHub(const ToolDeps& deps, std::string* hub_url,
                                    std::string* api_key) {
  // Calling an empty std::function would throw, so a ToolDeps without apply_hub makes both starts
  // answer 503 instead.
  if (!deps.apply_hub)
    return ErrorAnswer(Error("die Hub-Anbindung ist nicht verfügbar", ErrorCode::kUnavailable));
  if (Status st = deps.apply_hub(hub_url, api_key); !st.ok()) return ErrorAnswer(st.error());
  return std::nullopt;
}

// The "id" text of the body; empty when there is none.
std::string TunnelIdOf(const ApiRequest& req) {
  auto body = ReadJSON(req);
  if (!body.ok() || !body->is_object()) return {};
  auto it = body->find("id");
  return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void RegisterToolRoutes(Server& server, ToolDeps deps) {
  Server* s = &server;
  auto shared = std::make_shared<ToolDeps>(std::move(deps));

  server.AddRoute("/api/tunnel/start", [s, shared](const ApiRequest& req) {
    auto body = ReadJSON(req);
    auto t = body.ok() ? TunnelConfigFromJson(*body) : Result<TunnelConfig>(body.error());
    if (!t.ok()) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    TunnelConfig cfg = std::move(t).value();
    if (auto failed = ApplyHub(*shared, &cfg.hub_url, &cfg.api_key)) return *failed;
    if (Status st = StartTunnel(s->state_owner(), std::move(cfg)); !st.ok())
      return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });

  server.AddRoute("/api/tunnel/stop", [s](const ApiRequest& req) {
    std::string id = TunnelIdOf(req);
    if (IsBlank(id)) return ErrorAnswer(Error("der Tunnel fehlt", ErrorCode::kInvalidInput));
    StopTunnel(s->state_owner(), id);
    return s->SnapshotResponse();
  });

  server.AddRoute("/api/tunnel/remove", [s](const ApiRequest& req) {
    std::string id = TunnelIdOf(req);
    if (IsBlank(id)) return ErrorAnswer(Error("der Tunnel fehlt", ErrorCode::kInvalidInput));
    if (Status st = RemoveTunnel(s->state_owner(), id); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });

  server.AddRoute("/api/sandbox/start", [s, shared](const ApiRequest& req) {
    auto body = ReadJSON(req);
    auto c = body.ok() ? SandboxConfigFromJson(*body) : Result<SandboxConfig>(body.error());
    if (!c.ok()) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    SandboxConfig cfg = std::move(c).value();
    if (cfg.mode.empty()) cfg.mode = "full";
    if (auto failed = ApplyHub(*shared, &cfg.hub_url, &cfg.api_key)) return *failed;
    if (Status st = StartSandbox(s->state_owner(), cfg.workspace, cfg.hub_url, cfg.api_key, cfg.mode);
        !st.ok())
      return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });

  server.AddRoute("/api/sandbox/stop", [s](const ApiRequest&) {
    StopNamed(s->state_owner(), "sandbox");
    return s->SnapshotResponse();
  });

  server.AddSnapshotPart(
      SnapshotSlot::kTools,
      [](const StateOwner& d, const Server::OutsideState& outside, OrderedJson& snapshot) {
        snapshot["tunnels"] = TunnelSnapshotsLocked(d);
        snapshot["sandbox"] = SandboxSnapshotLocked(d, outside.endpoint);
      },
      // Children's output and slots change outside the lock; the cached answer follows this.
      [] { return ToolsVersion(); });
}

}  // namespace kolm::local
