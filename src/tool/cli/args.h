// Command-line flags of the companion tool: "--name value", "--name=value" and switches.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolm::tool {

struct FlagDef {
  std::string name;  // without the leading "--"
  bool takes_value = true;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  bool help = false;

  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool Has(const std::string& name) const { return values.count(name) || switches.count(name); }
};

// Unknown flags and flags without their value fail with a German message.
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                             const std::vector<FlagDef>& defs);

// The secret flags' values that the application hands over through an inherited descriptor
// instead of the command line: pairs of a name (a secret flag without its dashes) and a value,
// each ended by a NUL byte. Reads the descriptor named by fd_text to its end and closes it.
Result<std::map<std::string, std::string>> ReadSecretFlags(const std::string& fd_text);

// Overwrites the values of secret flags (--password, --api-key, --supabase-key) in the
// process's own argument memory, so /proc/PID/cmdline and ps no longer show them. Call after the
// arguments were copied.
void HideSecretArguments(int argc, char** argv);

}  // namespace kolm::tool
