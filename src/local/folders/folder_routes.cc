// The folder routes and the watcher's start-up step.
#include "base/text.h"
#include "local/folders/folder_service.h"
#include "local/server/server.h"

namespace kolm::local {

// One service instance is shared by the three handlers, the start-up step and the caller. Each
// handler that changes a folder answers with a full snapshot, so the client sees the new folder
// list at once.
std::shared_ptr<FolderService> RegisterFolderRoutes(Server& server, FolderDeps deps) {
  auto service = std::make_shared<FolderService>(server.state_owner(), std::move(deps));
  Server* s = &server;
  // The routes keep the service; they go before the state owner does when the server ends.

  server.AddRoute("/api/folders/add", [s, service](const ApiRequest& req) {
    std::string path, space_id, space_name;
    bool read = DecodeBody(req, [&](const FieldReader& r) {
      r.Text("path", &path);
      r.Text("spaceId", &space_id);
      r.Text("spaceName", &space_name);
    });
    if (!read) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    // AddFolder trims the path and rejects a missing directory or a blank space id; the space name
    // is stored unchecked.
    auto added = service->AddFolder(path, space_id, space_name);
    if (!added.ok()) return ErrorAnswer(added.error());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/folders/toggle", [s, service](const ApiRequest& req) {
    std::string id;
    bool enabled = false;
    bool read = DecodeBody(req, [&](const FieldReader& r) {
      r.Text("id", &id);
      r.Flag("enabled", &enabled);
    });
    // An empty id has to stop here: the service reports no error of its own for an id it doesn't
    // find.
    if (!read || id.empty())
      return ErrorAnswer(Error("der Ordner fehlt", ErrorCode::kInvalidInput));
    if (Status st = service->SetFolderEnabled(id, enabled); !st.ok())
      return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/folders/remove", [s, service](const ApiRequest& req) {
    std::string id;
    bool read = DecodeBody(req, [&](const FieldReader& r) { r.Text("id", &id); });
    if (!read || id.empty())
      return ErrorAnswer(Error("der Ordner fehlt", ErrorCode::kInvalidInput));
    // Once the removal is saved, the folder's marks and cached listing go too.
    if (Status st = service->RemoveFolder(id); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });
  // Folders change only under the state owner's lock.
  server.AddSnapshotPart(
      SnapshotSlot::kFolders,
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& snapshot) {
        // Starts as an array so that having no folders yields [] and not null.
        OrderedJson folders = OrderedJson::array();
        for (const auto& f : FoldersSavedOf(d.file).folders) folders.push_back(FolderLinkJson(f));
        snapshot["folders"] = std::move(folders);
      },
      Server::OnlyOwnerState);
  server.AddStartupStep(StartupPhase::kWatchFolders, [s, service] {
    // Passed as a function because the watcher thread asks for the address at every round, the
    // first one interval after start. The server pointer must stay valid until Stop has joined
    // that thread.
    service->WatchFolders(
        [s] { return s->Endpoint(); });
  });
  return service;
}

}  // namespace kolm::local
