// The page bridge: the script that gives hub pages window.kolmShell, and the check that only
// pages of the saved instance are obeyed.
#pragma once

#include <string>
#include <string_view>

namespace kolm::shell {

// Evaluated in the main web view after every finished navigation. Running it again refreshes
// the object and the markers; the drag listener and the style element are added once per page.
// Messages leave the page as "kolm-shell-post" document events carrying JSON text, which the
// window shell relays from its own script world for the top frame only.
extern const char kBridgeScript[];

// One message as the window shell delivers it: the sending page's address and the texts.
struct ShellMessage {
  std::string page, action, title, body;
};

// True when the page address has the saved address's scheme and host with port (letter case
// ignored). An unparsable or empty saved address matches nothing.
bool FromSavedInstance(std::string_view saved, std::string_view page);

}  // namespace kolm::shell
