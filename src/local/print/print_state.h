// Run-time fields of the virtual printers and their job ledger; guarded by StateOwner::mu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "local/print/saved_print.h"
#include "local/state/state_owner.h"

namespace kolm::local {

struct Printer;

struct PrintState {
  PrintState() = default;
  // The ledger as it was saved, cut to what it keeps.
  explicit PrintState(const SavedFile& saved)
      : jobs(PrintSavedOf(saved).print_jobs), dismissed(PrintSavedOf(saved).dismissed_jobs) {
    if (jobs.size() > kMaxLedgerJobs) jobs.resize(kMaxLedgerJobs);
    if (dismissed.size() > kMaxDismissed)
      dismissed.erase(dismissed.begin(), dismissed.end() - kMaxDismissed);
  }

  // Live printers; their listener tasks hold the same objects.
  std::vector<std::shared_ptr<Printer>> printers;
  // Saved records of printers that could not be restored this run; kept in the file.
  std::vector<SavedPrinter> unrestored;
  std::vector<PrintJob> jobs;       // the ledger, newest first
  std::vector<PrintJob> cups_jobs;  // the print system's entries of the latest reading
  std::vector<std::string> dismissed;
};

inline PrintState& PrintOf(StateOwner& d) { return d.Part<PrintState>(); }
inline const PrintState& PrintOf(const StateOwner& d) { return d.Part<PrintState>(); }

}  // namespace kolm::local
