// The virtual printers: creating and restoring their queues, listening on their loopback ports,
// receiving documents and filing them into the printer's hub space.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "local/print/intake.h"
#include "local/print/intake_loop.h"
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
  // Tests shorten these.
  std::chrono::milliseconds idle = kPrintIdle;
  std::chrono::milliseconds conversion_limit = kConversionLimit;
  // One more user whose connections count as the print system's, besides root and lp: tests
  // whose print system runs as the test's own user. The program leaves it empty.
  std::optional<uid_t> print_system_uid;
};

// Documents are filed by this many workers, whichever printer they came to; each runs at most
// one print-system child at a time.
constexpr int kPrintWorkers = 3;
// Documents a printer holds read and not yet filed; past it its port waits.
constexpr int kPrintQueuePerPrinter = 8;

class PrintService : public std::enable_shared_from_this<PrintService> {
 public:
  PrintService(StateOwner& d, PrintDeps deps) : d_(d), deps_(std::move(deps)) {}

  Result<Printer> AddPrinter(const std::string& name, const std::string& space_id,
                             const std::string& space_name, const std::string& address);
  // Deletes the printer's queue, forgets its record and closes its listener; its jobs stay in
  // the ledger. Unknown ids fail; a failed write puts the printer back and fails.
  Status RemovePrinter(const std::string& id);
  Status RememberPrinter(const std::shared_ptr<Printer>& p);
  void RestorePrinters(const std::string& address);
  void AdoptPrinter(Printer p, const std::string& address);
  void MatchPrinterSpaces(const std::vector<SpaceOption>& spaces);
  void MarkPrinter(const std::string& id, const std::string& state, const std::string& label,
                   const std::string& detail);

  // Takes the printer's connections from now on.
  void AcceptPrints(const std::shared_ptr<Printer>& p, const std::string& address);

  // Reads the print system's job lists and stores them when they changed.
  void RefreshCupsJobs();

  // At the application's end: the queues stop sending (their jobs wait in the print system),
  // so that nobody else who takes the port meanwhile receives them.
  void DisableQueues();

  // Closes every listener and waits until the running tasks are done. The application never
  // stops its printers; tests do before the state owner goes away.
  void Stop();

 private:
  void RewriteSavedLocked();
  bool StartIntake();
  void Work();
  void FileDocument(ReceivedStream s);
  void Refused(const std::shared_ptr<Printer>& p, Payload kind);
  void FlushRefusals(bool all);

  StateOwner& d_;
  PrintDeps deps_;

  std::once_flag intake_once_;
  std::unique_ptr<IntakeLoop> intake_;
  bool intake_ok_ = false;

  // Documents read and waiting for a worker; the load counts them and those being filed.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<ReceivedStream> queue_;
  std::map<const Printer*, int> load_;
  bool stopping_ = false;

  // Refusals of the intake thread, shown at most once a second per printer.
  struct RefusalNote {
    std::chrono::steady_clock::time_point shown{};
    std::optional<PrintJob> waiting;
  };
  std::map<std::string, RefusalNote> refusals_;  // the intake thread's own

  // The intake thread and the workers; each holds the service.
  TaskGroup tasks_;
};

// Registers the printer routes, start-up steps, snapshot members and the print-queue reading of
// the state request. The returned service lives as long as the server.
std::shared_ptr<PrintService> RegisterPrintRoutes(Server& server, PrintDeps deps);

}  // namespace kolm::local
