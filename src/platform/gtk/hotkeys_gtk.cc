// Global hotkeys: keybinder on an X11 session, the desktop portal on Wayland. Cooked accelerators
// are off, otherwise no Shift combination fires.
#include <keybinder.h>

#include <cstdlib>
#include <memory>

#include "platform/gtk/parts_gtk.h"
#include "platform/linux/hotkey_status.h"
#include "platform/linux/shortcuts_portal.h"

namespace kolm::platform::gtk {
namespace {

// Main thread only, like everything in this file; the keys stay bound for the process's life.
std::function<void(int)>* handler = nullptr;
std::function<void(HotkeyStatus)>* status_sink = nullptr;
bool keybinder_ready = false;

struct PortalKeys {
  KeySession session;
  std::unique_ptr<ShortcutsPortal> portal;
  HotkeyStatus last;  // for a second install before the portal answers again
};
PortalKeys* portal_keys = nullptr;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Fire(int number) {
  if (!handler || !*handler) return;
  RunDetached("hotkey", [fn = *handler, number] { fn(number); });
}

void Publish(HotkeyStatus st) {
  std::string active;
  for (const auto& k : st.keys) active += k.active ? "1" : "0";
  Trace("hotkeys " + st.state + " " + (st.via.empty() ? "-" : st.via) + " " + active);
  if (status_sink && *status_sink) (*status_sink)(std::move(st));
}

void OnKey(const char*, void* data) {
  Fire(GPOINTER_TO_INT(data));
}

HotkeyStatus GrabOnX11() {
  if (!keybinder_ready) {
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready = true;
  }
  static const char* const accels[] = {"<Ctrl><Shift>j", "<Ctrl>comma"};
  static std::vector<bool> grabbed;
  // A second install keeps the grabs; binding again would fail as "taken" by ourselves.
  if (grabbed.empty()) {
    for (size_t i = 0; i < FixedHotkeys().size(); ++i)
      grabbed.push_back(
          keybinder_bind(accels[i], OnKey, GINT_TO_POINTER(FixedHotkeys()[i].number)));
  }
  return DescribeHotkeys({KeySession::kX11, grabbed, {}});
}

void PortalOutcomeArrived(const PortalOutcome& outcome) {
  portal_keys->last =
      DescribeHotkeys({portal_keys->session, {}, outcome, Env("XDG_CURRENT_DESKTOP")});
  Publish(portal_keys->last);
}

void OnPortalActivated(const std::string& id, const std::string& token) {
  if (!token.empty()) NoteActivationToken(token);
  for (const auto& k : FixedHotkeys())
    if (k.portal_id == id) Fire(k.number);
}

void OnSessionBus(GObject*, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (!bus) {
    g_error_free(err);
    PortalOutcomeArrived(PortalOutcome{});  // no bus, so no portal either
    return;
  }
  std::vector<ShortcutsPortal::Shortcut> shortcuts;
  for (const auto& k : FixedHotkeys())
    shortcuts.push_back({k.portal_id, k.description, k.preferred_trigger});
  // The application id names the desktop entry, which is what the portal's registry wants.
  GApplication* app = g_application_get_default();
  const char* app_id = app ? g_application_get_application_id(app) : nullptr;
  portal_keys->portal = std::make_unique<ShortcutsPortal>(
      bus, app_id ? app_id : "", std::move(shortcuts), PortalOutcomeArrived, OnPortalActivated);
  g_object_unref(bus);
}

}  // namespace

void InstallHotkeys(std::function<void(int)> on_hotkey,
                    std::function<void(HotkeyStatus)> on_status) {
  if (!handler) {
    handler = new std::function<void(int)>();
    status_sink = new std::function<void(HotkeyStatus)>();
  }
  *handler = std::move(on_hotkey);
  *status_sink = std::move(on_status);

  GdkDisplay* display = gdk_display_get_default();
  // Checked by type name: the X11 headers would clash with our Status.
  KeySession session = ClassifySession(display ? G_OBJECT_TYPE_NAME(display) : "",
                                       Env("WAYLAND_DISPLAY"), Env("XDG_SESSION_TYPE"));
  if (session == KeySession::kX11) {
    Publish(GrabOnX11());
    return;
  }
  if (session == KeySession::kOther) {
    Publish(DescribeHotkeys({session, {}, {}, Env("XDG_CURRENT_DESKTOP")}));
    return;
  }
  // Under XWayland keybinder would grab, but only over X11 windows; the portal is the one way.
  if (portal_keys) {
    Publish(portal_keys->last);
    return;
  }
  portal_keys = new PortalKeys{session, nullptr, {}};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnSessionBus, nullptr);
}

}  // namespace kolm::platform::gtk
