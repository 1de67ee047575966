// The one web context of the program: every web view (main window, panels) is made with it, so
// they share one persistent cookie store under the user's data folder. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace kolm::platform {

// Made on first use: data under $XDG_DATA_HOME/Kolm/webkit, cache under $XDG_CACHE_HOME/Kolm/
// webkit, cookies in cookies.sqlite there. Lives until the process ends.
WebKitWebContext* SharedWebContext();
// The context's data manager; null while no web view was made yet.
WebKitWebsiteDataManager* SharedDataManagerIfMade();

}  // namespace kolm::platform
