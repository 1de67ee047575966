// The window shell: the native main window with its web view. The shell logic above uses only
// this interface; the GTK backend implements it, and a macOS backend can follow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"

namespace kolm::platform {

// One entry of the application menu as the shell describes it; the window shell builds the
// native menu bar from the whole list each time.
struct MenuItem {
  enum class Kind { kAction, kCheck, kSeparator, kSubmenu, kStandard };
  Kind kind = Kind::kAction;
  std::string label;
  // Canonical form ("CmdOrCtrl+Shift+i", "Ctrl+f5"); empty for none.
  std::string accelerator;
  bool disabled = false;
  bool checked = false;
  // Runs on a new background thread with the check state after the click (false for plain
  // entries).
  std::function<void(bool checked)> on_click;
  std::vector<MenuItem> items;
  // kStandard: "app", "edit" or "window", the menus the window shell provides itself.
  std::string role;
};

// A panel window with its own web view on the main window's data store. One window per key.
struct PanelParams {
  std::string key, title, url;
  bool anchor_bottom = false;  // bottom centre of the screen, else centred
  bool floating = true;        // kept above other windows
  int width = 0, height = 0;
};

// What became of the global hotkeys; the settings page shows it.
struct HotkeyStatus {
  // "active", "partial" (some key held by another program or not given by the desktop),
  // "unavailable" (no key works from other programs, e.g. Wayland without the portal) or "off"
  // (not installed yet, or the desktop has not answered yet).
  std::string state = "off";
  std::string message;  // German; empty when X11 grabbed all keys
  struct Key {
    int number = 0;
    std::string label;  // "Umschalt+Strg+J", or the key the desktop reports it bound
    bool active = false;
  };
  std::vector<Key> keys;
  // Who holds the keys: "x11" (grabbed on the display), "portal" (the desktop portal) or empty.
  std::string via;
};

// Operations on the running main window. Callable from any thread; the backend marshals them to
// the UI thread and returns without waiting.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void EvaluateScript(const std::string& script) = 0;
  virtual void Reload() = 0;
  // Loads the start page of the embedded page set again (the chooser).
  virtual void LoadStartPage() = 0;
  // Un-minimises the main window and brings it to the front.
  virtual void ShowWindow() = 0;

  // Replaces the whole application menu.
  virtual void SetMenu(std::vector<MenuItem> menu) { (void)menu; }
  // Opens the panel, or brings it forward and loads a non-empty url into it.
  virtual void ShowPanel(const PanelParams& params) { (void)params; }
  // Closing a key that is not open does nothing.
  virtual void ClosePanel(const std::string& key) { (void)key; }
  // Asks the user for a file or folder; blocks until the dialog closes, so never call it on the
  // UI thread. Empty on cancel.
  virtual Result<std::string> PickPath(bool directories) {
    (void)directories;
    return Error("die Dateiauswahl ist nicht verfügbar");
  }

  // System notifications. The set-up is called once; the others may block on the session bus
  // and are never called on the UI thread.
  virtual Status SetUpNotifications() { return Error("keine Systemhinweise in diesem Fenster"); }
  virtual Result<bool> NotificationsAuthorized() { return true; }
  virtual Status SendNotification(const std::string& id, const std::string& title,
                                  const std::string& body) {
    (void)id, (void)title, (void)body;
    return Error("keine Systemhinweise in diesem Fenster");
  }

  // Binds the fixed global hotkeys (1: Ctrl+Shift+J, 2: Ctrl+,); on_hotkey gets the number on a
  // new background thread. Returns at once; the outcome reaches the status given, possibly more
  // than once (the desktop may answer later, and the user may change the keys there).
  virtual void InstallHotkeys(std::function<void(int number)> on_hotkey,
                              std::function<void(HotkeyStatus)> on_status) {
    (void)on_hotkey, (void)on_status;
  }

  // The instance rail: the instance record (compact JSON) and where a chosen address goes (on a
  // new background thread).
  virtual void SetInstanceSidebar(const std::string& record,
                                  std::function<void(std::string address)> on_switch) {
    (void)record, (void)on_switch;
  }
};

struct WindowOptions {
  std::string title = "KOLM AI";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 640;
  uint8_t background[4] = {18, 19, 24, 255};  // RGBA
  // Served under kolm-app://app/; start_page is loaded first.
  const EmbeddedTree* pages = nullptr;
  std::string start_page = "index.html";
  // Application id for the single-instance lock (a valid D-Bus name).
  std::string app_id;
};

struct ShellCallbacks {
  // Once, on a background thread, as soon as the window exists.
  std::function<void(WindowContext*)> startup;
  // After every finished navigation of the main web view; calls come one after another on a
  // background thread.
  std::function<void(WindowContext*)> dom_ready;
  // Another launch of the program handed over its arguments (program path first) and working
  // folder; calls come one after another on a background thread.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_instance;
  // A method called by a page of the embedded page set (never by a remote page). Runs on a new
  // background thread; the value resolves the page's promise, an error rejects it with its
  // message.
  std::function<Result<Json>(const std::string& method, const Json& args)> call_method;
  // A page-bridge message from the top frame of the main web view: the page's address and the
  // texts (empty when missing or not a text). One new background thread per message.
  std::function<void(std::string page, std::string action, std::string title, std::string body)>
      shell_message;
  // The main web view left the start page for another address: its first byte arrived
  // (left_start_page), or the load failed or got no first byte within 15 seconds
  // (start_page_load_failed; the error is empty for the time-out, and no error page is shown).
  // Calls come one after another on the thread of dom_ready.
  std::function<void(WindowContext*, std::string uri)> left_start_page;
  std::function<void(WindowContext*, std::string uri, std::string error, bool timed_out)>
      start_page_load_failed;
  // The main window's menu before the window exists.
  std::vector<MenuItem> menu;
};

// Runs the window shell until the application quits. A second launch hands its arguments to the
// running one and returns at once. Fails when no window can be shown (no display).
Status RunWindowShell(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                      char** argv);

}  // namespace kolm::platform
