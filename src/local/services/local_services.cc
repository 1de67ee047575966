#include "local/services/local_services.h"

#include "local/tools/tool_routes.h"

namespace kolm::local {

Result<std::unique_ptr<Server>> StartLocalServices(const EmbeddedTree* pages,
                                                   Director::ChangeHook on_change,
                                                   std::shared_ptr<CredentialStore> secrets) {
  auto started = Server::Start(pages, std::move(on_change), std::move(secrets));
  if (!started.ok()) return started.error();
  std::unique_ptr<Server> server = std::move(started).value();
  // Each subsystem registers its routes, snapshot parts and start-up steps here.
  // apply_hub: the hub client's applyHub (current instance address and the app's hub key).
  RegisterToolRoutes(*server, ToolDeps{});
  return server;
}

}  // namespace kolm::local
