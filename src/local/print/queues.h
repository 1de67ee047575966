// Creating and moving the print system's queues of the virtual printers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "local/print/cups.h"

namespace kolm::local {

// The printer description every queue gets: PDF passes through, A4 only.
extern const std::string_view kPrinterDescription;

// Creates or refreshes the queue with the description file, enabled, on the loopback port.
Status InstallPDFDriver(const std::string& queue, const std::string& description,
                        const std::string& location, int port);
Status PointQueue(const std::string& queue, int port);
// A disabled queue keeps its jobs until it is enabled again; no queues is no command.
Status DisableCupsQueues(const std::vector<std::string>& queues);
Status EnableCupsQueue(const std::string& queue);
// Deletes the queue; one that does not exist counts as deleted.
Status DeleteQueue(const std::string& queue);

// The KOLM_ queues the print system knows, with name and space name from their descriptions.
struct DiscoveredQueue {
  std::string queue, name, space_name;
  int port = 0;
};
std::vector<DiscoveredQueue> DiscoverCupsPrinters();
void DescribeCupsPrinter(DiscoveredQueue* q);

}  // namespace kolm::local
