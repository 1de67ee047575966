// The printers' members of connections.json: the printers and the job ledger.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

struct SavedPrinter {
  std::string id, name, space_id, space_name, queue;
  int port = 0;
  bool operator==(const SavedPrinter&) const = default;
};

struct PrintJob {
  std::string id, printer_id, printer_name, queue, name, state, label, detail, at;
  // A connection refused before it became a document (junk, nothing, a web request): shown for
  // the run, never saved, and never counted against the ledger's real entries.
  bool refused = false;
  bool operator==(const PrintJob&) const = default;
};

// The ledger keeps this many real entries and remembers this many removed ids.
constexpr size_t kMaxLedgerJobs = 40;
constexpr size_t kMaxDismissed = 200;

struct PrintSaved {
  std::vector<SavedPrinter> printers;
  std::vector<PrintJob> print_jobs;
  std::vector<std::string> dismissed_jobs;

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit&) {}
  // A file written by hand or by an older version may hold more than is kept.
  void Repair();
  bool operator==(const PrintSaved&) const = default;
};

PrintSaved& PrintSavedOf(SavedFile& file);
const PrintSaved& PrintSavedOf(const SavedFile& file);

// A job in its file form, which the API shows too.
OrderedJson PrintJobJson(const PrintJob& j);

}  // namespace kolm::local
