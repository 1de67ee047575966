// The virtual printers: creating and restoring their queues, listening on their loopback ports,
// receiving documents and filing them into the printer's hub space.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "local/print/intake.h"
#include "local/print/printer.h"
#include "local/hub/hub_state.h"
#include "local/print/print_state.h"

namespace kolm::local {

class Server;

// Files one document into a hub space; the content is held by the caller for the call.
using UploadFn = std::function<Status(const std::string& address, const std::string& cookie,
                                      const std::string& space_id, const std::string& filename,
                                      const std::string& content_type, std::string_view content)>;

struct PrintDeps {
  UploadFn upload;
  PayloadTiming timing;  // tests shorten the wait for the first data
};

class PrintService : public std::enable_shared_from_this<PrintService> {
 public:
  PrintService(StateOwner& d, PrintDeps deps) : d_(d), deps_(std::move(deps)) {}

  Result<Printer> AddPrinter(const std::string& name, const std::string& space_id,
                             const std::string& space_name, const std::string& address);
  Status RememberPrinter(const std::shared_ptr<Printer>& p);
  void RestorePrinters(const std::string& address);
  void AdoptPrinter(Printer p, const std::string& address);
  void MatchPrinterSpaces(const std::vector<SpaceOption>& spaces);
  void MarkPrinter(const std::string& id, const std::string& state, const std::string& label,
                   const std::string& detail);

  // The listener task of one printer; one receiver task per connection.
  void AcceptPrints(const std::shared_ptr<Printer>& p, const std::string& address);
  void ReceiveJob(const std::shared_ptr<Printer>& p, int fd, const std::string& address);

  // Reads the print system's job lists and stores them when they changed.
  void RefreshCupsJobs();

  // Closes every listener and waits until the running tasks are done. The application never
  // stops its printers; tests do before the state owner goes away.
  void Stop();

 private:
  void RewriteSavedLocked();

  StateOwner& d_;
  PrintDeps deps_;

  // The listeners and receivers; each holds the service.
  TaskGroup tasks_;
};

// Registers the printer routes, start-up steps, snapshot members and the print-queue reading of
// the state request. The returned service lives as long as the server.
std::shared_ptr<PrintService> RegisterPrintRoutes(Server& server, PrintDeps deps);

}  // namespace kolm::local
