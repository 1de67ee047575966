#include "local/extension/extension_routes.h"

#include "local/extension/extension_open.h"
#include "local/extension/extension_status.h"

namespace kolm::local {

void RegisterExtensionRoutes(Server& server, std::function<InstallerEnv()> env_for) {
  Server* s = &server;
  auto endpoint = [s] { return s->Endpoint(); };
  // The status is read from the browsers' files, outside the state owner's lock.
  server.AddOutsidePart(
      SnapshotSlot::kExtension,
      [](const std::string& shell_endpoint, OrderedJson& members) {
        members["extension"] = ExtensionStatusJson(ExtensionStatusFor(shell_endpoint));
      },
      [] { return ExtensionStatusVersion(); });
  // The body is ignored: the endpoint always comes from the shell.
  server.AddRoute("/api/extension/install", [s, env_for, endpoint](const ApiRequest&) {
    auto done = InstallExtension(env_for(), endpoint());
    if (!done.ok()) return ErrorAnswer(done.error());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/extension/remove", [s, env_for, endpoint](const ApiRequest&) {
    RemoveExtension(env_for(), endpoint());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/extension/open", [s, env_for](const ApiRequest&) {
    if (Status st = OpenExtensionFolder(env_for()); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });
}

}  // namespace kolm::local
