#include "local/print/saved_print.h"

#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

// Nothing here uses the object again; constructing it during static initialization ties PrintSaved
// to its file slot.
const RegisterSavedSection<PrintSaved> kPrintSection(FileSlot::kPrint);

const Member<SavedPrinter> kPrinter[] = {
    {"id", &SavedPrinter::id},
    {"name", &SavedPrinter::name},
    {"spaceId", &SavedPrinter::space_id},
    {"spaceName", &SavedPrinter::space_name},
    {"queue", &SavedPrinter::queue},
    {"port", &SavedPrinter::port},
};

// These keys are also what the API shows for a job, so a rename changes both formats.
const Member<PrintJob> kJob[] = {
    {"id", &PrintJob::id},
    {"printerId", &PrintJob::printer_id},
    {"printerName", &PrintJob::printer_name},
    {"queue", &PrintJob::queue},
    {"name", &PrintJob::name},
    {"state", &PrintJob::state},
    {"label", &PrintJob::label},
    {"detail", &PrintJob::detail},
    {"at", &PrintJob::at},
};

SavedPrinter DecodePrinter(const Json& j) {
  return DecodeRecord(j, kPrinter);
}
PrintJob DecodeJob(const Json& j) {
  return DecodeRecord(j, kJob);
}
// null reads as an empty text, while a number such as 5 throws.
std::string DecodeText(const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_string()) throw FieldError("ein Text wird erwartet");
  return j.get<std::string>();
}

}  // namespace

PrintSaved& PrintSavedOf(SavedFile& file) {
  return file.Section<PrintSaved>();
}
const PrintSaved& PrintSavedOf(const SavedFile& file) {
  return file.Section<PrintSaved>();
}

OrderedJson PrintJobJson(const PrintJob& j) {
  return EncodeRecord(j, kJob);
}

// The list names must match those in Write, or saved entries would not be found again.
void PrintSaved::Read(const FieldReader& r) {
  r.List("printers", &printers, DecodePrinter);
  r.List("printJobs", &print_jobs, DecodeJob);
  r.List("dismissedJobs", &dismissed_jobs, DecodeText);
}

void PrintSaved::Repair() {
  if (print_jobs.size() > kMaxLedgerJobs) print_jobs.resize(kMaxLedgerJobs);
  if (dismissed_jobs.size() > kMaxDismissed)
    dismissed_jobs.erase(dismissed_jobs.begin(), dismissed_jobs.end() - kMaxDismissed);
}

void PrintSaved::Write(OrderedJson& file) const {
  WriteList(file, "printers", printers,
            [](const SavedPrinter& p) { return EncodeRecord(p, kPrinter); });
  WriteList(file, "printJobs", print_jobs, PrintJobJson);
  WriteList(file, "dismissedJobs", dismissed_jobs,
            [](const std::string& s) { return OrderedJson(s); });
}

}  // namespace kolm::local
