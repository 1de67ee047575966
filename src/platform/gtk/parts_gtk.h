// Pieces of the GTK window shell beside the main window itself: menu bar, page bridge, panels,
// hotkeys, picker, notifications and the instance rail. Unless noted, call on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/window_fit.h"
#include "platform/window_shell.h"

namespace kolm::platform::gtk {

// With KOLM_SHELL_TRACE set, writes one line about what the shell shows to standard output, so
// window tests can read back the real widgets.
void Trace(const std::string& line);

// Runs fn on a new thread; what it throws is reported instead of ending the process.
void RunDetached(const char* name, std::function<void()> fn);

// The menu bar, rebuilt as a whole from the shell's description.
class MenuBar {
 public:
  MenuBar(GtkWindow* window, WebKitWebView* view);
  GtkWidget* widget() const { return bar_; }
  void Replace(const std::vector<MenuItem>& menu);

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  GtkWidget* bar_;
  GtkAccelGroup* accel_ = nullptr;
};

// Canonical shortcut text → GTK key and modifiers; false when it names no key.
bool AcceleratorToGtk(const std::string& canonical, guint* key, GdkModifierType* mods);

// The page bridge's native side: a handler in the isolated world "kolm" and the top-frame relay.
// on_message gets page address, action, title and body on a new thread.
using ShellMessageFn =
    std::function<void(std::string page, std::string action, std::string title, std::string body)>;
void InstallShellBridge(WebKitUserContentManager* content, WebKitWebView* view, GtkWindow* window,
                        ShellMessageFn on_message);

// The startup id or activation token of what asked for a window just now (a launch handed
// over, a shortcut the desktop reported); the next PresentWindow uses it. Empty: none, which
// also drops a token noted before.
void NoteActivationToken(const std::string& token);
// Brings the window to the front with the keyboard, shown if it was not. Says how: "shown",
// "raised", or "remapped" where the compositor cannot activate a window that is already up.
const char* PresentWindow(GtkWindow* window);
// Wayland: the compositor places windows, ignores a client's moves and tells it no work area.
bool OnWayland(GdkDisplay* display);
// The work area of the monitor a new window opens on (the primary, else the first); zeros when
// unknown.
WindowSize StartWorkArea(GdkDisplay* display);

// Panel windows, one per key, on the shared web context and settings.
class Panels {
 public:
  void Show(const PanelParams& params);
  void Close(const std::string& key);
  void CloseAll();

 private:
  struct Panel {
    GtkWidget* window;
    WebKitWebView* view;
  };
  std::map<std::string, Panel> open_;
};

// Binds Ctrl+Shift+J (1) and Ctrl+, (2): grabbed with keybinder on X11, asked of the desktop
// portal on Wayland. on_hotkey runs on a new thread; on_status on the main thread, now or once
// the portal answers, and again whenever that changes.
void InstallHotkeys(std::function<void(int)> on_hotkey,
                    std::function<void(HotkeyStatus)> on_status);

// The file chooser; from a worker thread only (it waits for the main thread).
Result<std::string> PickPathFromWorker(std::function<GtkWindow*()> parent, bool directories);

// libnotify; any thread but the main one (the calls wait on the session bus).
Status NotificationsSetUp();
Result<bool> NotificationServerReachable();
Status SendNotification(const std::string& id, const std::string& title, const std::string& body);

// The instance rail at the left of the main view.
class Rail {
 public:
  Rail();
  GtkWidget* widget() const { return revealer_; }
  // Watches the pointer over these widgets for the auto-reveal mode.
  void Watch(GtkWidget* content);
  void Layout(const std::string& record, std::function<void(std::string)> on_switch);

 private:
  void Rebuild();
  void OnPointer(double x, bool inside);
  static void OnToggle(GtkButton*, gpointer self);

  GtkWidget* revealer_;
  GtkWidget* box_;
  GtkWidget* toggle_;
  GtkWidget* content_ = nullptr;
  std::vector<GtkWidget*> buttons_;  // one per instance, in the order of shown_
  std::vector<std::string> shown_;
  std::string last_;
  std::function<void(std::string)> on_switch_;
  bool enabled_ = false, revealed_ = false, armed_ = true;
};

// The rail's preference: auto-reveal instead of pinned.
bool RailCollapsed();
void SetRailCollapsed(bool collapsed);

}  // namespace kolm::platform::gtk
