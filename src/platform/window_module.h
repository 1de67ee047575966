// Loads the window backend at run time: the program links no GUI library itself, so the
// headless mode starts without mapping GTK and WebKit.
#pragma once

#include <string>

#include "base/cookie_target.h"

#include "platform/window_shell.h"

namespace kolm::platform {

// File name of the backend module, looked up beside the running program, then in the
// installation's private folder.
constexpr char kWindowModule[] = "libkolm_platform_gtk.so";

// Loads the module and runs its window shell (see RunWindowShell). A module that cannot be loaded
// is an error of kind kUnavailable.
Status RunWindowShellModule(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                            char** argv);

// The Cookie header for host from the web views' store (blocking, at most 8 seconds; from
// background threads only). Empty when the module is not loaded, there is no cookie or the store
// did not answer.
std::string WindowCookies(const CookieTarget& target);

}  // namespace kolm::platform
