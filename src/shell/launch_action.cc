/*
 * Scans the arguments from left to right; each match replaces the whole action, so a later option
 * wins and no section is left over from an earlier one.
 */
#include "shell/launch_action.h"

#include "base/text.h"

namespace kolm::shell {

LaunchAction ActionFromArgs(const std::vector<std::string>& args) {
  LaunchAction action;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--endpoint") {
      ++i;
    } else if (a == "--composer") {
      action = {LaunchAction::Kind::kComposer, ""};
    } else if (a == "--settings") {
      action = {LaunchAction::Kind::kSettings, "overview"};
    } else if (StartsWith(a, "--settings=")) {
      // "--settings=" is 11 characters long, so "--settings=menu" leaves "menu".
      std::string section = Trim(a.substr(11));
      action = {LaunchAction::Kind::kSettings, section.empty() ? "overview" : section};
    }
  }
  return action;
}

}  // namespace kolm::shell
