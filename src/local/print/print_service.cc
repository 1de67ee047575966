#include "local/print/print_service.h"

#include <unistd.h>

#include <ctime>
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
const char kEmpty[] = "Das Dokument ist leer.";

// Closes the connection on every way out.
struct Connection {
  int fd;
  ~Connection() { ::close(fd); }
};

}  // namespace

void PrintService::Stop() {
  std::vector<std::shared_ptr<Printer>> printers;
  {
    std::shared_lock lock(d_.mu);
    printers = PrintOf(d_).printers;
  }
  for (auto& p : printers)
    if (p->listener) p->listener->Close();
  tasks_.Wait();
}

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
  if (Status st = InstallPDFDriver(queue, description, location, port); !st.ok())
    MarkPrinter(id, "failed", kStatusFailed, st.message());
  AcceptPrints(p, address);
}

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

void PrintService::AcceptPrints(const std::shared_ptr<Printer>& p, const std::string& address) {
  std::shared_ptr<PrintListener> listener = p->listener;
  if (!listener) return;
  Status started = tasks_.Start([self = shared_from_this(), p, listener, address] {
    for (;;) {
      int fd = listener->Accept();
      if (fd < 0) return;
      // A connection that gets no receiver is closed, not left open.
      if (!self->tasks_.Start([self, p, fd, address] { self->ReceiveJob(p, fd, address); }).ok())
        ::close(fd);
    }
  });
  if (!started.ok()) {
    listener->Close();
    MarkPrinter(p->id, "failed", kStatusFailed, started.message());
  }
}

void PrintService::ReceiveJob(const std::shared_ptr<Printer>& shared, int fd,
                              const std::string& address) {
  Connection conn{fd};
  Printer p;
  {
    std::shared_lock lock(d_.mu);
    p.id = shared->id;
    p.name = shared->name;
    p.queue = shared->queue;
    p.space_id = shared->space_id;
    p.space_name = shared->space_name;
  }
  auto payload = ReadPrintPayload(conn.fd, deps_.timing);
  std::time_t received = std::time(nullptr);

  std::string job_id = NewID();
  CupsJobInfo cups = CupsJobTitle(p.queue);
  std::string title = MeaningfulTitle(cups.title) ? cups.title : std::string();
  std::string_view bytes = payload.ok() ? payload->view() : std::string_view();
  if (title.empty()) title = EmbeddedTitle(bytes);
  std::string filename = PrintFilename(title, received);
  // The print system finishes this job once we close; its entry would only say that nothing
  // arrived, which the ledger tells better.
  if (!cups.job_id.empty()) {
    std::lock_guard lock(d_.mu);
    HideCupsJobLocked(d_, cups.job_id);
  }

  PrintJob job{job_id, p.id, p.name, p.queue, filename, "failed", kJobFailed, "", Rfc3339Now()};
  auto fail = [&](const std::string& why, bool recorded) {
    if (recorded) {
      FinishJob(d_, job_id, "failed", kJobFailed, why);
    } else {
      job.detail = why;
      RecordJob(d_, job);
    }
    MarkPrinter(p.id, "failed", kStatusFailed, why);
  };
  if (bytes.empty()) return fail(kEmpty, false);
  auto pdf = AsPDF(bytes);
  if (!pdf.ok()) return fail(pdf.error().message(), false);
  std::string_view content = pdf->bytes();

  job.state = "received";
  job.label = "Wird abgelegt";
  job.detail = ReceivedDetail(content.size());
  RecordJob(d_, job);

  std::string cookie = CookieHeader(d_, address);
  if (IsBlank(p.space_id)) return fail("Diesem Drucker ist kein Space zugeordnet.", true);
  Status up = deps_.upload
                  ? deps_.upload(address, cookie, p.space_id, filename, "application/pdf", content)
                  : Status(Error("Das Hochladen ist nicht verfügbar."));
  if (!up.ok()) return fail(up.message(), true);
  FinishJob(d_, job_id, "filed", "In der Ablage", p.space_name);
  MarkPrinter(p.id, "ok", kStatusOk, "Zuletzt abgelegt: " + filename);
  d_.Announce("Druck", filename + " wurde abgelegt");
}

void PrintService::RefreshCupsJobs() {
  (void)SetCupsJobs(d_, ReadCupsJobs());
}

}  // namespace kolm::local
