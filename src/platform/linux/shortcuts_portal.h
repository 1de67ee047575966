// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), the one
// way a Wayland desktop lets a program have keys that work from other programs.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/hotkey_status.h"

namespace kolm::platform {

// Registers the program, checks that the portal offers global shortcuts, opens a session with
// the shortcuts and asks it to bind those the session did not. Everything happens asynchronously on
// the main context that is the thread default when the object is made; both callbacks come there,
// and nothing waits for the bus.
class ShortcutsPortal {
 public:
  struct Shortcut {
    std::string id, description, preferred_trigger;
  };
  // Each step that changes what is bound: pending, then bound, refused or failed; bound again
  // when the user changes the keys in the desktop's settings. kNoPortal when there is none.
  using OutcomeFn = std::function<void(const PortalOutcome&)>;
  // A bound shortcut was pressed; the token (may be empty) lets the window it opens take focus.
  using ActivatedFn = std::function<void(const std::string& id, const std::string& token)>;

  // app_id: the desktop entry's name without ".desktop", registered with the portal where it
  // has a registry; empty registers nothing.
  ShortcutsPortal(GDBusConnection* bus, std::string app_id, std::vector<Shortcut> shortcuts,
                  OutcomeFn on_outcome, ActivatedFn on_activated);
  // Closes the session; destroy on the thread that made the object.
  ~ShortcutsPortal();
  ShortcutsPortal(const ShortcutsPortal&) = delete;
  ShortcutsPortal& operator=(const ShortcutsPortal&) = delete;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolm::platform
