#include "local/print/print_service.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/random.h"
#include "base/text.h"
#include "local/print/cups.h"
#include "local/print/hub_address.h"
#include "local/print/ledger.h"
#include "local/print/print_command.h"
#include "local/print/queues.h"
#include "local/print/titles.h"
#include "local/server/server.h"

namespace kolm::local {
namespace {

const char kJobFailed[] = "Fehlgeschlagen";
const char kJobMissed[] = "Nicht abgelegt";
const char kEmpty[] = "Das Dokument ist leer.";
const char kNotADocument[] = "Das Drucksystem hat kein anzeigbares Dokument geliefert.";

std::string RefusalReason(Payload kind);

}  // namespace

void PrintService::Stop() {
  std::vector<std::shared_ptr<Printer>> printers;
  {
    std::shared_lock lock(d_.mu);
    printers = PrintOf(d_).printers;
  }
  for (auto& p : printers)
    if (p->listener) p->listener->Close();
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (intake_) intake_->Stop();
  tasks_.Wait();
}

void PrintService::DisableQueues() {
  std::vector<std::string> queues;
  {
    std::shared_lock lock(d_.mu);
    for (const auto& p : PrintOf(d_).printers) queues.push_back(p->queue);
  }
  (void)DisableCupsQueues(queues);
}

// Records are matched by queue: with A and B saved and only A listed, A is written in its current
// form and B is carried over as it was.
void PrintService::RewriteSavedLocked() {
  // Records of printers not listed this run stay, so a queue that could not be restored now is
  // tried again at the next start.
  std::vector<SavedPrinter> saved;
  std::set<std::string> live;
  for (const auto& p : PrintOf(d_).printers) {
    saved.push_back(SavedForm(*p));
    live.insert(p->queue);
  }
  for (const auto& s : PrintSavedOf(d_.file).printers)
    if (!live.count(s.queue)) saved.push_back(s);
  PrintSavedOf(d_.file).printers = std::move(saved);
  (void)d_.PersistLocked();
}

Result<Printer> PrintService::AddPrinter(const std::string& raw_name, const std::string& space_id,
                                         const std::string& space_name,
                                         const std::string& address) {
  std::string name = Trim(raw_name);
  if (name.empty() || IsBlank(space_id)) return Error("Name und Space werden gebraucht.");
  auto listener = PrintListener::Listen(0);
  if (!listener.ok()) return Error("Der Druckeranschluss konnte nicht geöffnet werden.");
  auto p = std::make_shared<Printer>();
  p->id = NewID();
  p->name = name;
  p->space_id = space_id;
  p->space_name = space_name;
  p->queue = "KOLM_" + NewID().substr(0, 6);
  p->port = (*listener)->port();
  if (Status st = InstallPDFDriver(p->queue, "KOLM Ablage " + p->name, p->space_name, p->port);
      !st.ok()) {
    (*listener)->Close();
    return st.error().Wrap("der Drucker konnte nicht angelegt werden");
  }
  p->listener = std::move(listener).value();
  p->state = "ok";
  p->label = kStatusOk;
  p->detail = p->queue;
  Printer copy = *p;
  if (Status st = RememberPrinter(p); !st.ok()) {
    // Not saved, so not made: the queue would otherwise outlive the run unknown to the next.
    p->listener->Close();
    (void)RunPrintCommand({"lpadmin", "-x", p->queue});
    return st.error();
  }
  AcceptPrints(p, address);
  copy.listener.reset();
  return copy;
}

Status PrintService::RemovePrinter(const std::string& id) {
  auto same = [&id](const auto& p) { return p.id == id; };
  std::shared_ptr<Printer> live;
  std::optional<SavedPrinter> record;
  // What the queue is made again from, should the record come back.
  std::string queue, name, location;
  int port = 0;
  {
    std::shared_lock lock(d_.mu);
    for (const auto& p : PrintOf(d_).printers)
      if (p->id == id) live = p;
    const auto& saved = PrintSavedOf(d_.file).printers;
    if (auto it = std::find_if(saved.begin(), saved.end(), same); it != saved.end()) record = *it;
    if (live) {
      queue = live->queue, name = live->name, location = live->space_name, port = live->port;
    } else if (record) {
      queue = record->queue, name = record->name, location = record->space_name, port = record->port;
    }
  }
  if (!live && !record) return Error("dieser Drucker ist nicht bekannt", ErrorCode::kInvalidInput);
  // The queue goes first: left behind, the next start would adopt it again.
  if (Status st = DeleteQueue(queue); !st.ok())
    return st.error().Wrap("der Drucker konnte nicht entfernt werden");

  StateOwner::SaveTicket ticket;
  std::shared_ptr<PrintListener> listener;
  {
    std::lock_guard lock(d_.mu);
    if (live) listener = live->listener;
    auto& list = PrintOf(d_).printers;
    list.erase(std::remove(list.begin(), list.end(), live), list.end());
    auto& saved = PrintSavedOf(d_.file).printers;
    saved.erase(std::remove_if(saved.begin(), saved.end(), same), saved.end());
    ticket = d_.QueueSaveLocked();
  }
  if (Status st = d_.AwaitSave(std::move(ticket)); !st.ok()) {
    {
      std::lock_guard lock(d_.mu);
      if (live) PrintOf(d_).printers.push_back(live);
      if (record) PrintSavedOf(d_.file).printers.push_back(*record);
    }
    // The record is back, so its queue must be too.
    (void)InstallPDFDriver(queue, "KOLM Ablage " + name, location, port);
    return st;
  }
  if (listener) listener->Close();
  return Status::Ok();
}

Status PrintService::RememberPrinter(const std::shared_ptr<Printer>& p) {
  return d_.Commit([&]() -> StateOwner::Undo {
    PrintOf(d_).printers.push_back(p);
    PrintSavedOf(d_.file).printers.push_back(SavedForm(*p));
    return [this, p](const SavedFile&) {
      std::erase(PrintOf(d_).printers, p);
      std::erase_if(PrintSavedOf(d_.file).printers,
                    [&](const SavedPrinter& s) { return s.id == p->id; });
    };
  });
}

void PrintService::RestorePrinters(const std::string& address) {
  std::vector<DiscoveredQueue> found = DiscoverCupsPrinters();
  // Until each listener is up its queue holds its jobs; each one is enabled once it listens.
  std::vector<std::string> queues;
  for (const auto& q : found) queues.push_back(q.queue);
  (void)DisableCupsQueues(queues);
  std::vector<SavedPrinter> saved;
  {
    std::shared_lock lock(d_.mu);
    saved = PrintSavedOf(d_.file).printers;
  }
  std::set<std::string> seen;
  for (const auto& q : found) {
    Printer p;
    p.queue = q.queue;
    p.name = q.name;
    p.space_name = q.space_name;
    p.port = q.port;
    for (const auto& s : saved) {
      if (s.queue != q.queue) continue;
      p.id = s.id;
      p.name = s.name;
      p.space_id = s.space_id;
      p.space_name = s.space_name;
      p.port = s.port;
      break;
    }
    seen.insert(q.queue);
    AdoptPrinter(std::move(p), address);
  }
  for (const auto& s : saved) {
    if (seen.count(s.queue)) continue;
    Printer p;
    p.id = s.id;
    p.name = s.name;
    p.space_id = s.space_id;
    p.space_name = s.space_name;
    p.queue = s.queue;
    p.port = s.port;
    AdoptPrinter(std::move(p), address);
  }
}

void PrintService::AdoptPrinter(Printer printer, const std::string& address) {
  if (IsBlank(printer.id)) printer.id = NewID();
  auto listener = PrintListener::Listen(printer.port);
  auto p = std::make_shared<Printer>(std::move(printer));
  if (!listener.ok()) {
    listener = PrintListener::Listen(0);
    if (!listener.ok()) {
      p->state = "failed";
      p->label = kStatusFailed;
      p->detail = "Der Druckeranschluss ist belegt.";
      std::lock_guard lock(d_.mu);
      PrintOf(d_).printers.push_back(p);
      return;
    }
    p->port = (*listener)->port();
    if (Status st = PointQueue(p->queue, p->port); !st.ok()) {
      (*listener)->Close();
      RecordJob(d_, PrintJob{NewID(), p->id, p->name, p->queue, p->name, "failed", kJobFailed,
                             st.message(), Rfc3339Now()});
      return;
    }
  }
  p->listener = std::move(listener).value();
  p->port = p->listener->port();
  p->state = "ok";
  p->label = kStatusOk;
  p->detail = p->queue;
  std::string queue = p->queue, description = "KOLM Ablage " + p->name, location = p->space_name,
              id = p->id;
  int port = p->port;
  {
    std::lock_guard lock(d_.mu);
    auto& list = PrintOf(d_).printers;
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const std::shared_ptr<Printer>& o) { return o->queue == queue; });
    if (same != list.end()) {
      *same = p;
    } else {
      list.push_back(p);
    }
    RewriteSavedLocked();
  }
  if (Status st = InstallPDFDriver(queue, description, location, port); !st.ok()) {
    MarkPrinter(id, "failed", kStatusFailed, st.message());
    // It listens all the same, so its queue may send.
    (void)EnableCupsQueue(queue);
  }
  AcceptPrints(p, address);
}

// Fills in a space id just for printers that lack one, by exact name; unnamed spaces are skipped,
// and the last of several equal names wins.
void PrintService::MatchPrinterSpaces(const std::vector<SpaceOption>& spaces) {
  std::lock_guard lock(d_.mu);
  bool changed = false;
  for (auto& p : PrintOf(d_).printers) {
    if (!p->space_id.empty()) continue;
    for (const auto& s : spaces) {
      if (!s.name.empty() && s.name == p->space_name) {
        p->space_id = s.id;
        changed = true;
      }
    }
  }
  if (changed) RewriteSavedLocked();
}

void PrintService::MarkPrinter(const std::string& id, const std::string& state,
                               const std::string& label, const std::string& detail) {
  std::lock_guard lock(d_.mu);
  for (auto& p : PrintOf(d_).printers) {
    if (p->id != id) continue;
    p->state = state;
    p->label = label;
    p->detail = detail;
  }
}

bool PrintService::StartIntake() {
  std::call_once(intake_once_, [this] {
    IntakeLoop::Handlers h;
    // The loop lives inside the service and ends before it; plain this is safe in its handlers.
    h.document = [this](ReceivedStream s) {
      {
        std::lock_guard lock(queue_mu_);
        ++load_[s.printer.get()];
        queue_.push_back(std::move(s));
      }
      queue_cv_.notify_one();
    };
    h.refused = [this](const std::shared_ptr<Printer>& p, Payload kind) { Refused(p, kind); };
    h.has_room = [this](const Printer& p) {
      std::lock_guard lock(queue_mu_);
      auto it = load_.find(&p);
      return it == load_.end() || it->second < kPrintQueuePerPrinter;
    };
    h.lost = [this](const std::shared_ptr<Printer>& p) {
      const char why[] = "Der Druckeranschluss ist ausgefallen; der Drucker nimmt bis zum "
                         "nächsten Start nichts an.";
      MarkPrinter(p->id, "failed", kStatusFailed, why);
      // Its queue holds the jobs until the next start rather than sending them to a dead port.
      (void)tasks_.Start([queue = p->queue] { (void)DisableCupsQueues({queue}); });
    };
    h.round = [this] { FlushRefusals(false); };
    intake_ = std::make_unique<IntakeLoop>(
        std::move(h), IntakeLoop::Limits{.idle = deps_.idle,
                                         .print_system_uid = deps_.print_system_uid});
    if (!intake_->ok()) return;
    if (!tasks_.Start([self = shared_from_this()] { self->intake_->Run(); }).ok()) return;
    for (int i = 0; i < kPrintWorkers; ++i)
      (void)tasks_.Start([self = shared_from_this()] { self->Work(); });
    intake_ok_ = true;
  });
  return intake_ok_;
}

void PrintService::AcceptPrints(const std::shared_ptr<Printer>& p, const std::string& address) {
  std::shared_ptr<PrintListener> listener = p->listener;
  if (!listener) return;
  if (!StartIntake()) {
    listener->Close();
    MarkPrinter(p->id, "failed", kStatusFailed, "Der Druckeranschluss konnte nicht geöffnet werden.");
    return;
  }
  intake_->Add(p, listener, address);
}

void PrintService::Work() {
  for (;;) {
    std::optional<ReceivedStream> next;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    const Printer* key = next->printer.get();
    FileDocument(std::move(*next));
    {
      std::lock_guard lock(queue_mu_);
      if (--load_[key] == 0) load_.erase(key);
    }
    intake_->Wake();
  }
}

namespace {

std::string RefusalReason(Payload kind) {
  switch (kind) {
    case Payload::kEmpty:
      return kEmpty;
    case Payload::kHttp:
      return "Eine Web-Anfrage an den Druckeranschluss wurde abgewiesen; er nimmt nur "
             "Druckaufträge an.";
    default:
      return kNotADocument;
  }
}

}  // namespace

void PrintService::Refused(const std::shared_ptr<Printer>& shared, Payload kind) {
  std::string why = RefusalReason(kind);
  PrintJob job;
  {
    std::shared_lock lock(d_.mu);
    job = PrintJob{NewID(),  shared->id, shared->name, shared->queue, "", "failed", kJobFailed,
                   why,      Rfc3339Now()};
  }
  job.name = PrintFilename("", std::time(nullptr));
  refusals_[job.printer_id].waiting = std::move(job);
  FlushRefusals(false);
}

void PrintService::FlushRefusals(bool all) {
  auto now = std::chrono::steady_clock::now();
  std::vector<PrintJob> show;
  for (auto& [id, note] : refusals_) {
    if (!note.waiting || (!all && now - note.shown < std::chrono::seconds(1))) continue;
    note.shown = now;
    show.push_back(std::move(*note.waiting));
    note.waiting.reset();
  }
  if (show.empty()) return;
  std::lock_guard lock(d_.mu);
  for (auto& job : show) {
    for (auto& p : PrintOf(d_).printers) {
      if (p->id != job.printer_id) continue;
      p->state = "failed";
      p->label = kStatusFailed;
      p->detail = job.detail;
    }
    NoteRefusedLocked(d_, std::move(job));
  }
}

void PrintService::FileDocument(ReceivedStream s) {
  Printer p;
  {
    std::shared_lock lock(d_.mu);
    p.id = s.printer->id;
    p.name = s.printer->name;
    p.queue = s.printer->queue;
    p.space_id = s.printer->space_id;
    p.space_name = s.printer->space_name;
  }
  std::string_view bytes = s.bytes.view();

  std::string job_id = NewID();
  CupsJobInfo cups = CupsJobTitle(p.queue);
  std::string title = MeaningfulTitle(cups.title) ? cups.title : std::string();
  if (title.empty()) title = EmbeddedTitle(bytes);
  std::string filename = PrintFilename(title, s.received);
  s.connection = HeldConnection();
  // The print system finishes this job once we close; its entry would only say that nothing
  // arrived, which the ledger tells better.
  if (!cups.job_id.empty()) {
    std::lock_guard lock(d_.mu);
    HideCupsJobLocked(d_, cups.job_id);
  }

  PrintJob job{job_id, p.id, p.name, p.queue, filename, "failed", kJobFailed, "", Rfc3339Now()};
  auto fail = [&](const std::string& why, bool recorded, bool missed = false) {
    const char* state = missed ? "missed" : "failed";
    const char* label = missed ? kJobMissed : kJobFailed;
    if (recorded) {
      FinishJob(d_, job_id, state, label, why);
    } else {
      job.state = state;
      job.label = label;
      job.detail = why;
      RecordJob(d_, job);
    }
    MarkPrinter(p.id, "failed", kStatusFailed, why);
  };
  if (s.kind == Payload::kTooLarge)
    return fail("Das Dokument ist größer als " + std::to_string(kMaxPrintBytes >> 20) +
                    " MB und wurde nicht abgelegt. Bitte in kleineren Teilen drucken.",
                false, true);
  if (s.kind == Payload::kStalled)
    return fail("Das Drucksystem hat das Dokument nicht zu Ende gesendet (" +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(deps_.idle).count()) +
                    " Sekunden ohne Daten); es wurde nicht abgelegt. Bitte erneut drucken.",
                false, true);
  auto pdf = AsPDF(bytes, deps_.conversion_limit);
  if (!pdf.ok())
    return fail(pdf.error().message(), false, pdf.error().code() == ErrorCode::kTimedOut);
  std::string_view content = pdf->bytes();

  job.state = "received";
  job.label = "Wird abgelegt";
  job.detail = ReceivedDetail(content.size());
  RecordJob(d_, job);

  std::string cookie = CookieHeader(d_, s.address);
  if (IsBlank(p.space_id)) return fail("Diesem Drucker ist kein Space zugeordnet.", true);
  Status up = deps_.upload
                  ? deps_.upload(s.address, cookie, p.space_id, filename, "application/pdf", content)
                  : Status(Error("Das Hochladen ist nicht verfügbar."));
  if (!up.ok()) return fail(up.message(), true);
  FinishJob(d_, job_id, "filed", "In der Ablage", p.space_name);
  MarkPrinter(p.id, "ok", kStatusOk, "Zuletzt abgelegt: " + filename);
  d_.Announce("Druck", filename + " wurde abgelegt");
}

// The reading is complete before SetCupsJobs takes the lock.
void PrintService::RefreshCupsJobs() {
  (void)SetCupsJobs(d_, ReadCupsJobs());
}

}  // namespace kolm::local
