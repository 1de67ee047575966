// What the global hotkeys can do in this session, and the status the settings page shows for
// it. Plain data in, plain data out: the GTK backend gathers the facts, this decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace kolm::platform {

// How key presses from other programs could reach us.
enum class KeySession {
  kX11,       // an X11 session: keybinder grabs keys on the display
  kXWayland,  // an X11 display inside a Wayland session: grabs see only X11 windows
  kWayland,   // a native Wayland display: only the desktop portal can bind keys
  kOther,     // neither (e.g. a broadway display)
};

// gdk_type: the GDK display's type name ("GdkX11Display", "GdkWaylandDisplay"); the values of
// WAYLAND_DISPLAY and XDG_SESSION_TYPE, empty when unset.
KeySession ClassifySession(std::string_view gdk_type, std::string_view wayland_display,
                           std::string_view session_type);

// The two fixed keys, in number order.
struct FixedHotkey {
  int number;
  std::string label;              // German, "Umschalt+Strg+J"
  std::string portal_id;          // "composer", "settings"
  std::string description;        // what the desktop shows next to the key
  std::string preferred_trigger;  // in the desktop shortcut notation, "CTRL+SHIFT+j"
  std::string command;            // to bind as an own shortcut where no global keys exist
};
const std::vector<FixedHotkey>& FixedHotkeys();

// What the desktop portal made of the binding request so far.
struct PortalOutcome {
  enum class Kind {
    kNoPortal,  // the session bus offers no global shortcuts portal
    kPending,   // the session is open, the binding asked for (the desktop may ask the user)
    kBound,     // the portal answered with what it bound (possibly nothing)
    kRefused,   // the user or the desktop said no
    kFailed,    // a call failed or the portal reported an error
  };
  Kind kind = Kind::kNoPortal;
  struct Bound {
    std::string id;
    std::string trigger;  // as the desktop describes it; may be empty
  };
  std::vector<Bound> bound;  // kBound
  std::string error;         // kFailed: the bus's text, may be empty
};

struct HotkeyFacts {
  KeySession session = KeySession::kOther;
  std::vector<bool> grabbed;  // kX11: keybinder's result per fixed key
  PortalOutcome portal;       // the other sessions
  std::string desktop;        // XDG_CURRENT_DESKTOP, for where to bind keys of one's own
};

HotkeyStatus DescribeHotkeys(const HotkeyFacts& facts);

}  // namespace kolm::platform
