// What the print system tells about the application's queues and their jobs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/print/saved_print.h"

namespace kolm::local {

// A KOLM_ queue found in the device listing ("device for Q: socket://127.0.0.1:PORT", also in
// German wording).
struct CupsDevice {
  std::string queue;
  int port = 0;
};
std::optional<CupsDevice> ParseDeviceLine(std::string_view line);
std::vector<CupsDevice> ParseDeviceListing(std::string_view output);

// Name and space name from a queue's long listing ("Description: KOLM Ablage NAME",
// "Location: SPACE", and their German forms); later lines win, absent lines leave the fields.
void ParseQueueDescription(std::string_view output, std::string* name, std::string* space_name);

// One job line of the job listing; only jobs of KOLM_ queues, with the "missed" status.
std::optional<PrintJob> ParseCupsJob(std::string_view line);

// The title the print system knows for the queue's current job. The job listing of this print
// system carries no title line, so the newest unfinished job's title is asked of the print
// system directly when the listing has none.
struct CupsJobInfo {
  std::string title;
  std::string job_id;  // "QUEUE-N" of the newest unfinished job, empty when unknown
};
CupsJobInfo CupsJobTitle(const std::string& queue);

// Jobs of the application's queues the print system has finished, then those still waiting.
std::vector<PrintJob> ReadCupsJobs();

// Cancels a job; its outcome is of no interest.
void CancelCupsJob(const std::string& id);

}  // namespace kolm::local
