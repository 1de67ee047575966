// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), the one
// way a Wayland desktop lets a program have keys that work from other programs.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/hotkey_status.h"

namespace kolm::platform {

// Registers the program, checks that the portal offers global shortcuts, opens a session with
// the shortcuts, lists what a session under the same token kept from an earlier start where the
// answer does not say, and asks it to bind only what is still missing. Everything happens
// asynchronously on the main context that is the thread default when the object is made; both
// callbacks come there, and nothing waits for the bus.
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
  // has a registry; empty registers nothing. list_wait: how long the list may take before the
  // shortcuts are bound without it.
  ShortcutsPortal(GDBusConnection* bus, std::string app_id, std::vector<Shortcut> shortcuts,
                  OutcomeFn on_outcome, ActivatedFn on_activated,
                  std::chrono::milliseconds list_wait = std::chrono::seconds(10));
  // Closes the session; destroy on the thread that made the object.
  ~ShortcutsPortal();
  ShortcutsPortal(const ShortcutsPortal&) = delete;
  ShortcutsPortal& operator=(const ShortcutsPortal&) = delete;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolm::platform
