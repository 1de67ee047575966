// The printer routes, start-up steps and snapshot members.
#include <shared_mutex>

#include "base/text.h"
#include "local/print/hub_address.h"
#include "local/print/ledger.h"
#include "local/print/print_service.h"
#include "local/server/server.h"

namespace kolm::local {

std::shared_ptr<PrintService> RegisterPrintRoutes(Server& server, PrintDeps deps) {
  auto service = std::make_shared<PrintService>(server.state_owner(), std::move(deps));
  Server* s = &server;
  auto address = [s] {
    return s->Endpoint();
  };

  server.AddRoute("/api/printers/add", [s, service, address](const ApiRequest& req) {
    std::string name, space_id, space_name;
    bool read = DecodeBody(req, [&](const FieldReader& r) {
      r.Text("name", &name);
      r.Text("spaceId", &space_id);
      r.Text("spaceName", &space_name);
    });
    if (!read) return ErrorAnswer(Error(kIncomplete, ErrorCode::kInvalidInput));
    auto added = service->AddPrinter(name, space_id, space_name, address());
    if (!added.ok()) return ErrorAnswer(added.error());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/printers/remove", [s, service](const ApiRequest& req) {
    std::string id;
    bool read = DecodeBody(req, [&](const FieldReader& r) { r.Text("id", &id); });
    if (!read || IsBlank(id)) return ErrorAnswer(Error("der Drucker fehlt", ErrorCode::kInvalidInput));
    if (Status st = service->RemovePrinter(id); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });
  server.AddRoute("/api/printers/jobs/delete", [s](const ApiRequest& req) {
    std::string id;
    bool read = DecodeBody(req, [&](const FieldReader& r) { r.Text("id", &id); });
    if (!read || IsBlank(id))
      return ErrorAnswer(Error("der Auftrag fehlt", ErrorCode::kInvalidInput));
    if (Status st = DismissJob(s->state_owner(), id); !st.ok()) return ErrorAnswer(st.error());
    return s->SnapshotResponse();
  });

  server.AddStartupStep(StartupPhase::kRestorePrinters, [service, address] { service->RestorePrinters(address()); });
  server.AddEndStep([service] { service->DisableQueues(); });
  // The hub client also matches after each later space list; at start its list may come from
  // elsewhere (tests), so the step reads what is there.
  server.AddStartupStep(StartupPhase::kMatchPrinterSpaces, [s, service] {
    std::optional<std::vector<SpaceOption>> spaces;
    {
      std::shared_lock lock(s->state_owner().mu);
      spaces = HubOf(s->state_owner()).spaces;
    }
    if (spaces) service->MatchPrinterSpaces(*spaces);
  });

  // Wanted only with printers, so that without them the cached answer needs no worker.
  server.AddStateRefresh(
      [](const StateOwner& d) {
        return !PrintOf(d).printers.empty() || !PrintSavedOf(d.file).printers.empty();
      },
      [s, service] {
        bool any;
        {
          std::shared_lock lock(s->state_owner().mu);
          any = !PrintOf(s->state_owner()).printers.empty() ||
                !PrintSavedOf(s->state_owner().file).printers.empty();
        }
        if (any) service->RefreshCupsJobs();
      });
  // Printers and jobs change only under the state owner's lock.
  server.AddSnapshotPart(
      SnapshotSlot::kPrint,
      [](const StateOwner& d, const Server::OutsideState&, OrderedJson& snap) {
        OrderedJson printers = OrderedJson::array();
        for (const auto& p : PrintOf(d).printers) printers.push_back(PrinterJson(*p));
        snap["printers"] = std::move(printers);
        snap["printJobs"] = PrintJobsJsonLocked(d);
      },
      Server::OnlyOwnerState);
  return service;
}

}  // namespace kolm::local
