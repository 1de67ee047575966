// The print system's command-line tools, run as argument lists (never through a shell) with
// LC_ALL=C so their wording is fixed; standard output and error are read together.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kolm::local {

// A print-system command or Ghostscript may hang or write without end; neither may hold a
// receiver or the program's memory for good.
struct CommandLimits {
  std::chrono::milliseconds time{std::chrono::seconds(30)};
  size_t output = 1u << 20;  // bytes kept; the rest is read and dropped
  // Runs without waiting for a free slot: the program's end must not wait for conversions.
  bool jump_queue = false;
};

// At most this many print-system children run at once, whoever starts them.
constexpr int kMaxPrintChildren = 4;

struct CommandOutput {
  bool ok = false;         // started and exited with status 0
  std::string output;      // standard output and error as they came, up to the limit
  std::string exit_text;   // "exit status N", "signal: ...", or why it could not start
  bool timed_out = false;  // killed at the time limit
  bool cut = false;        // wrote more than the output limit
};

CommandOutput RunPrintCommand(const std::vector<std::string>& args, CommandLimits limits = {});

// What the tools' English text means for the user, with the next step: a scheduler that is not
// running, missing rights, tools that are not installed. Empty when nothing is recognised.
std::string PrintSystemCause(const CommandOutput& out);

// The error text of a failed command: its trimmed output without the driver-deprecation
// warning of lpadmin, or the exit description when nothing else is left, after the German cause
// where one is recognised.
std::string CommandErrorText(const CommandOutput& out);

}  // namespace kolm::local
