/*
 * Starts the server and then lets each subsystem register itself with it. Where one subsystem
 * needs another, the link is a callback handed over here: fetched spaces go to the printers, while
 * hub keys and the current endpoint go to the databases. If the server fails to start, its error
 * is returned before anything is registered.
 */
#include "local/services/local_services.h"

#include "local/composer/composer.h"
#include "local/db/database_routes.h"
#include "local/db/tool_connector.h"
#include "local/doctor/doctor.h"
#include "local/extension/extension_routes.h"
#include "local/folders/folder_service.h"
#include "local/hub/hub_http.h"
#include "local/hub/hub_key.h"
#include "local/hub/hub_routes.h"
#include "local/hub/session.h"
#include "local/hub/upload.h"
#include "local/print/print_service.h"
#include "local/tools/cli_locator.h"
#include "local/tools/tool_routes.h"

namespace kolm::local {
namespace {

// For the print routes, whose content is already in memory; the folder routes upload from an open
// descriptor instead.
Status Upload(const std::string& address, const std::string& cookie, const std::string& space_id,
              const std::string& filename, const std::string& content_type,
              std::string_view content) {
  return UploadToSpace(address, cookie, space_id, filename, content_type, content);
}

Status UploadFile(const std::string& address, const std::string& cookie,
                  const std::string& space_id, const std::string& filename,
                  const std::string& content_type, int fd) {
  return UploadFileToSpace(address, cookie, UploadItem{space_id, filename, content_type}, fd);
}

}  // namespace

Result<std::unique_ptr<Server>> StartLocalServices(const EmbeddedTree* pages,
                                                   StateOwner::ChangeHook on_change,
                                                   std::shared_ptr<CredentialStore> secrets) {
  // Must be built before the move into Server::Start, which leaves secrets empty. The copied
  // shared_ptr keeps the store alive for the doctor routes; without a store the text is empty.
  std::function<std::string()> secrets_where = [secrets] { return secrets ? secrets->Where() : ""; };
  auto started = Server::Start(pages, std::move(on_change), std::move(secrets));
  if (!started.ok()) return started.error();
  std::unique_ptr<Server> server = std::move(started).value();
  // The callbacks below hold this raw pointer. It stays valid when the unique_ptr is returned,
  // since only ownership moves, not the server.
  Server* s = server.get();
  // Each subsystem registers its routes, snapshot parts and start-up steps here.
  auto printers = RegisterPrintRoutes(*server, PrintDeps{.upload = Upload});
  RegisterFolderRoutes(*server, FolderDeps{.upload = UploadFile});
  // Needs the printers registered above, as the callback captures them by value.
  RegisterHubRoutes(
      *server, HubDeps{.match_printer_spaces = [printers](const std::vector<SpaceOption>& spaces) {
        printers->MatchPrinterSpaces(spaces);
      }});

  DatabaseDeps db;
  db.hub_key = [s](const std::string& endpoint) {
    return HubKey(s->state_owner(), endpoint, s->state_owner().cookies());
  };
  db.current_endpoint = [s] { return CurrentEndpoint(*s); };
  db.find_cli = [] { return FindCLI(); };
  db.start_connector = ToolConnectorStart();
  RegisterDatabaseRoutes(*server, std::move(db));

  RegisterToolRoutes(*server, ToolDeps{[s](std::string* hub_url, std::string* api_key) {
    return ApplyHub(*s, hub_url, api_key);
  }});
  RegisterComposerRoutes(*server, ComposerHubClient());
  RegisterExtensionRoutes(*server);
  RegisterDoctorRoutes(*server, std::move(secrets_where));
  return server;
}

}  // namespace kolm::local
