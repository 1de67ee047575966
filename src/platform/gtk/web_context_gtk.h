// The one web context of the program: every web view (main window, panels) is made with it, so
// they share one persistent cookie store under the user's data folder, and with one settings
// object, so one rendering policy holds for all of them. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace kolm::platform {

// Made on first use: data under $XDG_DATA_HOME/Kolm/webkit, cache under $XDG_CACHE_HOME/Kolm/
// webkit, cookies in cookies.sqlite there. Lives until the process ends.
WebKitWebContext* SharedWebContext();
// The context's data manager; null while no web view was made yet.
WebKitWebsiteDataManager* SharedDataManagerIfMade();

// Hardware acceleration off where GL is software only (no render node, an X server without DRI,
// Mesa told to render in software): there it costs memory and a slow first start and gains
// nothing. KOLM_WEBKIT_HW_ACCEL=never|always overrides the detection either way. Made on first
// use, after gtk_init; lives until the process ends.
WebKitSettings* SharedWebSettings();

// A web view on the shared context and settings; content may be null. role names the view in
// the shell's trace.
WebKitWebView* NewWebView(const char* role, WebKitUserContentManager* content);

// True for an X display whose server offers no direct rendering (Xvfb, most remote desktops):
// Mesa's software rasteriser then draws even on a machine with a GPU. False for other displays.
bool XServerWithoutDri(GdkDisplay* display);

}  // namespace kolm::platform
