// What a launch asks for besides an address: the composer or the settings at a section, so that
// desktops without global shortcuts can bind "kolm-desktop --composer" to a key of their own.
#pragma once

#include <string>
#include <vector>

namespace kolm::shell {

struct LaunchAction {
  enum class Kind { kNone, kComposer, kSettings };
  Kind kind = Kind::kNone;
  std::string section;  // kSettings: a section id of the settings page
};

// The last of "--composer", "--settings" and "--settings=SECTION" (blank: "overview") before
// a "--". The value after "--endpoint" is an address, never an action.
LaunchAction ActionFromArgs(const std::vector<std::string>& args);

}  // namespace kolm::shell
