/*
 * Connects the hub client to the local server: a route that refetches the spaces, their part of
 * the snapshot, and two start-up steps. Route and start-up step share RefreshSpaces, which stores
 * the list in the state owner, where the snapshot part reads it.
 */
#include "local/hub/hub_routes.h"

#include "local/hub/hub_key.h"
#include "local/hub/session.h"
#include "local/hub/spaces.h"

namespace kolm::local {

Status RefreshSpaces(Server& server, const HubDeps& deps) {
  StateOwner& d = server.state_owner();
  auto spaces = ListSpaces(CurrentEndpoint(server), d.cookies());
  if (!spaces.ok()) return spaces.error();
  {
    std::lock_guard lock(d.mu);
    HubOf(d).spaces = spaces.value();
  }
  // Called with the lock released, so a matcher may take StateOwner::mu itself.
  if (deps.match_printer_spaces) deps.match_printer_spaces(spaces.value());
  return Status::Ok();
}

void RegisterHubRoutes(Server& server, HubDeps deps) {
  // The handlers keep this pointer, so the server must outlive them; deps is copied into each that
  // needs it.
  Server* s = &server;
  server.AddRoute("/api/spaces", [s, deps](const ApiRequest&) {
    if (Status st = RefreshSpaces(*s, deps); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });
  // The space list changes only under the state owner's lock; null until the first fetch.
  server.AddSnapshotPart(
      SnapshotSlot::kSpaces,
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& snapshot) {
        const auto& spaces = HubOf(d).spaces;
        if (!spaces) {
          snapshot["spaces"] = OrderedJson(nullptr);
          return;
        }
        OrderedJson list = OrderedJson::array();
        for (const auto& sp : *spaces) list.push_back({{"id", sp.id}, {"name", sp.name}});
        snapshot["spaces"] = std::move(list);
      },
      Server::OnlyOwnerState);
  // Without a cookie source both steps could only fail; they then start nothing at all.
  server.AddStartupStep(StartupPhase::kPruneHubKeys, [s] {
    StateOwner& d = s->state_owner();
    if (d.cookies()) PruneDesktopKeysOnce(d, CurrentEndpoint(*s), d.cookies());
  });
  server.AddStartupStep(StartupPhase::kFetchSpaces, [s, deps] {
    // A failed fetch is dropped here; /api/spaces can still load the list later.
    if (s->state_owner().cookies()) (void)RefreshSpaces(*s, deps);
  });
}

}  // namespace kolm::local
