// The application object: launch state, the chooser's methods, second launches, instances and
// the local services, wired to whatever the platform offers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"
#include "local/server/server.h"
#include "local/state/credential_store.h"
#include "platform/platform_services.h"
#include "platform/window_shell.h"
#include "shell/launch_action.h"
#include "shell/notifier.h"
#include "shell/webmenus/bridge.h"
#include "shell/webmenus/menus.h"

namespace kolm::shell {

using platform::PlatformServices;

class App {
 public:
  App(std::vector<std::string> own_args, const EmbeddedTree* pages, PlatformServices platform);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // The program never ends its App on purpose; tests do. A start-up sequence still running
  // keeps the server (it is left to the process's end) instead of being waited for.
  ~App();

  // Window shell lifecycle.
  void Startup(platform::WindowContext* ctx);
  void DomReady(platform::WindowContext* ctx);
  void OnSecondInstance(const std::vector<std::string>& args);
  // Methods offered to the embedded pages.
  Result<Json> CallMethod(const std::string& method, const Json& args);
  platform::ShellCallbacks Callbacks();

  Json LaunchState();
  // With a window the address is saved once its page has arrived (LeftStartPage); a load that
  // fails shows the chooser again with the reason and saves nothing.
  Result<std::string> OpenEndpoint(const std::string& text);
  void LeftStartPage(platform::WindowContext* ctx);
  void StartPageLoadFailed(platform::WindowContext* ctx, const std::string& uri,
                           const std::string& error, bool timed_out);
  void ShowChooser();
  void Navigate(platform::WindowContext* ctx, const std::string& address);
  void Focus();
  void ReloadPage();

  // Starts the local services unless they run; true when they run afterwards.
  bool EnsureServices();
  local::Server* services() const { return services_.load(std::memory_order_acquire); }
  std::string ConnectedEndpoint();

  void RefreshInstances();
  void SwitchInstance(const std::string& address);
  Result<OrderedJson> Instances(const std::string& action, const std::string& address,
                                bool enabled);

  // Panels and the small actions of menus, hotkeys and the page bridge.
  void OpenSettings(const std::string& section);
  void OpenComposer();
  void OnHotkey(int number);
  // The composer or settings a launch asked for; nothing for kNone.
  void Perform(const LaunchAction& action);
  Result<std::string> Pick(bool directories);
  void ClosePanel(const std::string& key);

  // Page bridge: obeys only pages of the saved instance.
  void HandleShellMessage(const ShellMessage& m);

  // Notifications: the page's (dropped when the user switched them off), the state owner's and
  // the settings page's test.
  void ShowNotification(const std::string& title, const std::string& body);
  void Notify(const std::string& title, const std::string& body);
  Status TestNotification();

  // Application menu and the page's menus in it.
  std::vector<platform::MenuItem> ApplicationMenu();
  std::string ComposerAccelerator();
  void RefreshMenu();
  void ApplyWebMenus(const std::string& text);
  void ClearWebMenus();
  std::vector<MenuNode> WebMenusSnapshot();
  // {"notifications", "webMenus", "hotkeys"} for the state snapshot.
  OrderedJson ShellStatus();

 private:
  platform::WindowContext* Context();
  // Saves the address as the current one; the sidebar follows a successful save.
  Status SaveAndRefresh(const std::string& address);

  const std::vector<std::string> own_args_;
  const EmbeddedTree* pages_;
  PlatformServices platform_;

  std::mutex mu_;  // guards the fields below up to pending_action_; never held while calling out
  platform::WindowContext* ctx_ = nullptr;
  bool force_chooser_ = false;
  bool args_consumed_ = false;
  std::string override_url_;
  std::string opening_;  // the address being opened from the chooser, saved once it arrives
  // Why the last address opened from the chooser did not arrive; the next LaunchState shows it.
  std::string open_failed_, open_failed_address_;
  // An action handed over before the window existed; startup performs it.
  LaunchAction pending_action_;

  // The page's accepted menus; only ever replaced as a whole.
  struct WebMenus {
    std::mutex mu;
    std::vector<MenuNode> nodes;
  };
  // True when the old or the new list is not empty.
  bool ReplaceWebMenus(std::vector<MenuNode> nodes);
  std::vector<platform::MenuItem> WebMenuItems();
  void WebMenuClicked(const std::string& id, bool checked);
  void PageEvent(const std::string& name, const Json& detail);
  void InstallHotkeys(platform::WindowContext* ctx);

  // Set once the window shell's callbacks were asked for: this run has a window.
  std::atomic<bool> windowed_{false};
  WebMenus web_menus_;
  // Bumped after every change of the web menus or the hotkey status (the notifier has its own).
  std::atomic<uint64_t> shell_version_{0};
  Notifier notes_;
  std::mutex hotkey_mu_;
  platform::HotkeyStatus hotkeys_;
  bool hotkeys_installed_ = false;  // guarded by hotkey_mu_

  std::mutex start_mu_;  // serialises EnsureServices
  std::unique_ptr<local::Server> server_;
  std::thread startup_;
  // Shared with the thread, which may outlive the App.
  std::shared_ptr<std::atomic<bool>> startup_done_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<local::Server*> services_{nullptr};
};

}  // namespace kolm::shell
