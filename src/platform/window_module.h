// Loads the window backend at run time: the program links no GUI library itself, so the
// headless mode starts without mapping GTK and WebKit.
#pragma once

#include "platform/window_shell.h"

namespace kolm::platform {

// File name of the backend module, looked up beside the running program.
constexpr char kWindowModule[] = "libkolm_platform_gtk.so";

// Loads the module and runs its window shell (see RunWindowShell).
Status RunWindowShellModule(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                            char** argv);

}  // namespace kolm::platform
