// The print system's command-line tools, run as argument lists (never through a shell) with
// LC_ALL=C so their wording is fixed; standard output and error are read together.
#pragma once

#include <string>
#include <vector>

namespace kolm::local {

struct CommandOutput {
  bool ok = false;        // started and exited with status 0
  std::string output;     // standard output and error as they came
  std::string exit_text;  // "exit status N", "signal: ...", or why it could not start
};

CommandOutput RunPrintCommand(const std::vector<std::string>& args);

// What the tools' English text means for the user, with the next step: a scheduler that is not
// running, missing rights, tools that are not installed. Empty when nothing is recognised.
std::string PrintSystemCause(const CommandOutput& out);

// The error text of a failed command: its trimmed output without the driver-deprecation
// warning of lpadmin, or the exit description when nothing else is left, after the German cause
// where one is recognised.
std::string CommandErrorText(const CommandOutput& out);

}  // namespace kolm::local
