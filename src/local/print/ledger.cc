/*
 * Keeps the live job list and the removed ids in step with their copies in the saved file.
 * Functions ending in Locked expect the caller to hold d.mu, while RecordJob, FinishJob and
 * SetCupsJobs take it themselves, so calling those with the lock held would deadlock. The print
 * system's entries stay in memory and meet the ledger in PrintJobsJsonLocked, where removed ids
 * are filtered out.
 */
#include "local/print/ledger.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <shared_mutex>

#include "base/text.h"
#include "local/print/cups.h"

namespace kolm::local {
namespace {

void SaveLedgerLocked(StateOwner& d) {
  auto& saved = PrintSavedOf(d.file).print_jobs;
  saved.clear();
  for (const auto& j : PrintOf(d).jobs)
    if (!j.refused) saved.push_back(j);
  PrintSavedOf(d.file).dismissed_jobs = PrintOf(d).dismissed;
  (void)d.PersistLocked();
}

// A repeated id is appended again and takes up a place of its own. At 201 ids the range from begin
// to end - 200 holds one element, the oldest.
void AppendDismissedLocked(StateOwner& d, const std::string& id) {
  auto& list = PrintOf(d).dismissed;
  list.push_back(id);
  if (list.size() > kMaxDismissed) list.erase(list.begin(), list.end() - kMaxDismissed);
}

}  // namespace

void RecordJob(StateOwner& d, PrintJob job) {
  std::lock_guard lock(d.mu);
  PrintOf(d).jobs.insert(PrintOf(d).jobs.begin(), std::move(job));
  TrimJobsLocked(d);
}

void FinishJob(StateOwner& d, const std::string& id, const std::string& state,
               const std::string& label, const std::string& detail) {
  std::lock_guard lock(d.mu);
  // The loop does not stop at a match, so each entry with this id is updated. An id already
  // trimmed away matches nothing and the ledger is saved unchanged.
  for (auto& j : PrintOf(d).jobs) {
    if (j.id != id) continue;
    j.state = state;
    j.label = label;
    j.detail = detail;
  }
  TrimJobsLocked(d);
}

void TrimJobsLocked(StateOwner& d) {
  size_t real = 0;
  // Refused entries short-circuit before ++real and so use up no place. Counting starts at the
  // newest, so the 41st real entry is the one that goes.
  std::erase_if(PrintOf(d).jobs,
                [&](const PrintJob& j) { return !j.refused && ++real > kMaxLedgerJobs; });
  SaveLedgerLocked(d);
}

void NoteRefusedLocked(StateOwner& d, PrintJob job) {
  auto& jobs = PrintOf(d).jobs;
  std::erase_if(jobs,
                [&](const PrintJob& j) { return j.refused && j.printer_id == job.printer_id; });
  job.refused = true;
  jobs.insert(jobs.begin(), std::move(job));
}

Status DismissJob(StateOwner& d, const std::string& raw_id) {
  std::string id = Trim(raw_id);
  if (id.empty()) return Status::Ok();
  Status saved = d.Commit([&]() -> StateOwner::Undo {
    std::vector<PrintJob> removed;
    for (const auto& j : PrintOf(d).jobs)
      if (j.id == id) removed.push_back(j);
    std::erase_if(PrintOf(d).jobs, [&](const PrintJob& j) { return j.id == id; });
    AppendDismissedLocked(d, id);
    PrintSavedOf(d.file).print_jobs = PrintOf(d).jobs;
    PrintSavedOf(d.file).dismissed_jobs = PrintOf(d).dismissed;
    // id and removed are captured by value because the undo outlives this call's locals.
    return [&d, id, removed](const SavedFile& disk) {
      auto& dismissed = PrintOf(d).dismissed;
      const auto& kept = PrintSavedOf(disk).dismissed_jobs;
      // An id that the disk already lists was removed earlier and must stay removed.
      bool was = std::find(kept.begin(), kept.end(), id) != kept.end();
      // The search runs from the back to find the id this call appended, not an earlier duplicate.
      // std::next(at).base() is the forward iterator to that same element, whereas at.base() would
      // point one past it.
      if (auto at = std::find(dismissed.rbegin(), dismissed.rend(), id);
          !was && at != dismissed.rend())
        dismissed.erase(std::next(at).base());
      // Newest first, as the ledger keeps them; later arrivals stay in front.
      for (const auto& j : removed) {
        auto& jobs = PrintOf(d).jobs;
        if (std::any_of(jobs.begin(), jobs.end(), [&](const PrintJob& k) { return k.id == j.id; }))
          continue;
        // Between entries of 12:00 and 10:00, one of 11:00 goes in before 10:00; with nothing
        // older it goes to the end.
        auto older =
            std::find_if(jobs.begin(), jobs.end(), [&](const PrintJob& k) { return k.at < j.at; });
        jobs.insert(older, j);
      }
      PrintSavedOf(d.file).print_jobs = PrintOf(d).jobs;
      PrintSavedOf(d.file).dismissed_jobs = PrintOf(d).dismissed;
    };
  });
  // Cancelling waits for a successful save, since an undo could not bring a cancelled job back.
  if (!saved.ok()) return saved;
  if (id.size() >= 5 && StartsWith(id, "KOLM_")) CancelCupsJob(id);
  return saved;
}

void HideCupsJobLocked(StateOwner& d, const std::string& id) {
  AppendDismissedLocked(d, id);
  SaveLedgerLocked(d);
}

bool SetCupsJobs(StateOwner& d, std::vector<PrintJob> jobs) {
  // Compared under a shared hold: an exclusive one would count as a change of the state.
  {
    std::shared_lock lock(d.mu);
    if (PrintOf(d).cups_jobs == jobs) return false;
  }
  std::lock_guard lock(d.mu);
  PrintOf(d).cups_jobs = std::move(jobs);
  return true;
}

OrderedJson PrintJobsJsonLocked(const StateOwner& d) {
  std::set<std::string> dismissed(PrintOf(d).dismissed.begin(), PrintOf(d).dismissed.end());
  // Ids already listed from the ledger, whose entry wins over the print system's.
  std::set<std::string> taken;
  OrderedJson out = OrderedJson::array();
  for (const auto& j : PrintOf(d).jobs) {
    if (dismissed.count(j.id)) continue;
    taken.insert(j.id);
    out.push_back(PrintJobJson(j));
  }
  for (const auto& j : PrintOf(d).cups_jobs) {
    if (dismissed.count(j.id) || taken.count(j.id)) continue;
    out.push_back(PrintJobJson(j));
  }
  return out;
}

std::string Rfc3339Now() {
  return Rfc3339At(std::time(nullptr));
}

std::string Rfc3339At(std::time_t t) { return LocalRfc3339(t, true); }

}  // namespace kolm::local
