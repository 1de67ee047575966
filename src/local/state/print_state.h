// Run-time fields of the virtual printers and their job ledger; guarded by StateOwner::mu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "local/state/saved_file.h"

namespace kolm::local {

struct Printer;

struct PrintState {
  // Live printers; their listener tasks hold the same objects.
  std::vector<std::shared_ptr<Printer>> printers;
  // Saved records of printers that could not be restored this run; kept in the file.
  std::vector<SavedPrinter> unrestored;
  std::vector<PrintJob> jobs;       // the ledger, newest first
  std::vector<PrintJob> cups_jobs;  // the print system's entries of the latest reading
  std::vector<std::string> dismissed;
};

}  // namespace kolm::local
