// The print job ledger: received jobs (newest first, at most 40, saved), the print system's
// entries of the latest reading, and the ids the user removed (at most 200, saved).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/print/print_state.h"

namespace kolm::local {

void RecordJob(StateOwner& d, PrintJob job);
void FinishJob(StateOwner& d, const std::string& id, const std::string& state,
               const std::string& label, const std::string& detail);
void TrimJobsLocked(StateOwner& d);
// Shows a refused connection of the job's printer in place of that printer's last one; saves
// nothing, so refusals cost no disk write and push no real entry out.
void NoteRefusedLocked(StateOwner& d, PrintJob job);
// Removes an entry; an id of the print system ("KOLM_...") is cancelled there too.
// Undone, and the save's error answered, when the ledger cannot be written.
Status DismissJob(StateOwner& d, const std::string& id);
// Hides a print-system id without cancelling it (the job reached the application).
void HideCupsJobLocked(StateOwner& d, const std::string& id);
// Stores the latest reading; false when it equals the stored one (nothing changed).
bool SetCupsJobs(StateOwner& d, std::vector<PrintJob> jobs);
// The ledger, then the print system's entries, without removed ids or ids listed twice.
OrderedJson PrintJobsJsonLocked(const StateOwner& d);

// Now as RFC 3339 in local time, to the second.
std::string Rfc3339Now();
std::string Rfc3339At(std::time_t t);

}  // namespace kolm::local
