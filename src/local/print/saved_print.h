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
  bool operator==(const PrintJob&) const = default;
};

struct PrintSaved {
  std::vector<SavedPrinter> printers;
  std::vector<PrintJob> print_jobs;
  std::vector<std::string> dismissed_jobs;

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit&) {}
  void Repair() {}
  bool operator==(const PrintSaved&) const = default;
};

PrintSaved& PrintSavedOf(SavedFile& file);
const PrintSaved& PrintSavedOf(const SavedFile& file);

// A job in its file form, which the API shows too.
OrderedJson PrintJobJson(const PrintJob& j);

}  // namespace kolm::local
