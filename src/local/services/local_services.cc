#include "local/services/local_services.h"

#include "local/hub/hub_key.h"
#include "local/hub/hub_routes.h"
#include "local/tools/tool_routes.h"

namespace kolm::local {

Result<std::unique_ptr<Server>> StartLocalServices(const EmbeddedTree* pages,
                                                   Director::ChangeHook on_change,
                                                   std::shared_ptr<CredentialStore> secrets) {
  auto started = Server::Start(pages, std::move(on_change), std::move(secrets));
  if (!started.ok()) return started.error();
  std::unique_ptr<Server> server = std::move(started).value();
  // Each subsystem registers its routes, snapshot parts and start-up steps here.
  RegisterHubRoutes(*server);
  Server* s = server.get();
  RegisterToolRoutes(*server, ToolDeps{[s](std::string* hub_url, std::string* api_key) {
    return ApplyHub(*s, hub_url, api_key);
  }});
  return server;
}

}  // namespace kolm::local
