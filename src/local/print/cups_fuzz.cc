// Lines of the print system's listings: never a crash, and a job is only ever one of our queues.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local/print/cups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolm::local;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto job = ParseCupsJob(in)) {
    if (job->queue.rfind("KOLM_", 0) != 0 || job->id.rfind(job->queue + "-", 0) != 0) std::abort();
  }
  for (const auto& d : ParseDeviceListing(in))
    if (d.queue.rfind("KOLM_", 0) != 0 || d.port <= 0 || d.port > 65535) std::abort();
  std::string name, space;
  ParseQueueDescription(in, &name, &space);
  return 0;
}
