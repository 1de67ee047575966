// Runs one program with a time limit and a cap on the output it may leave.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolm::sandbox {

struct RunLimits {
  std::chrono::milliseconds timeout{30000};
  size_t output_cap = 256 * 1024;  // bytes kept of standard output and standard error together
};

struct RunOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  int signal = 0;
  bool timed_out = false;
  bool truncated = false;
  std::string out;
  std::string err;
};

// Starts argv[0] (a path) in its own process group with the given environment and standard
// input, reads both outputs until it ends, and kills the whole group at the time limit or when
// cancelled() turns true. Output beyond the cap is read and dropped so the child never blocks.
Result<RunOutput> RunLimited(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& input, const RunLimits& limits,
                             const std::function<bool()>& cancelled);

}  // namespace kolm::sandbox
