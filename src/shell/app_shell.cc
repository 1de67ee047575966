// The App's window-side actions: application menu, the page's menus, page bridge, panels,
// hotkeys and notifications.
#include <thread>

#include "base/text.h"
#include "shell/app.h"
#include "shell/desktop_file.h"
#include "shell/endpoint.h"
#include "shell/webmenus/accelerator.h"

namespace kolm::shell {

using platform::MenuItem;

namespace {

// Wraps a handler without arguments for on_click, which also passes a check state that plain
// entries have no use for.
MenuItem Action(std::string label, std::string accelerator, std::function<void()> fn) {
  MenuItem m;
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  m.on_click = [fn = std::move(fn)](bool) { fn(); };
  return m;
}

MenuItem Separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::kSeparator;
  return m;
}

MenuItem Submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItem::Kind::kSubmenu;
  m.label = std::move(label);
  m.items = std::move(items);
  return m;
}

// Carries only a role and a label; the entries of such a menu come from the window shell.
MenuItem Standard(std::string role, std::string label) {
  MenuItem m;
  m.kind = MenuItem::Kind::kStandard;
  m.role = std::move(role);
  m.label = std::move(label);
  return m;
}

// JSON that is also a safe script literal: "<", ">", "&", U+2028 and U+2029 can only stand
// inside strings of the encoded text, where their \u forms mean the same.
std::string ScriptJson(const Json& j) {
  return ScriptSafeJson(DumpCompact(j));
}

}  // namespace

// Starts the services on demand, because the panel's page is served by them. Does nothing if they
// cannot start or there is no window yet.
void App::OpenSettings(const std::string& section) {
  if (!EnsureServices()) return;
  auto* ctx = Context();
  if (!ctx) return;
  platform::PanelParams p;
  // The key identifies the panel: opening settings while they are open brings the same window
  // forward and loads the url of the new section into it.
  p.key = "settings";
  p.title = "Einstellungen";
  p.url = services()->URL("settings.html", section);
  p.anchor_bottom = false;
  p.width = 1040;
  p.height = 720;
  ctx->ShowPanel(p);
}

// Works like OpenSettings under its own key, so both panels can be open side by side.
void App::OpenComposer() {
  if (!EnsureServices()) return;
  auto* ctx = Context();
  if (!ctx) return;
  platform::PanelParams p;
  p.key = "composer";
  p.title = "Composer";
  p.url = services()->URL("composer.html", "");
  p.anchor_bottom = true;
  p.width = 640;
  p.height = 520;
  ctx->ShowPanel(p);
}

// Kinds other than these two, kNone among them, fall through without effect, so callers need not
// test for an action first.
void App::Perform(const LaunchAction& action) {
  if (action.kind == LaunchAction::Kind::kComposer) OpenComposer();
  if (action.kind == LaunchAction::Kind::kSettings) OpenSettings(action.section);
}

void App::OnHotkey(int number) {
  if (number == 1) OpenComposer();
  if (number == 2) OpenSettings("overview");
}

// Blocks until the dialog is closed, and fails at once while there is no window.
Result<std::string> App::Pick(bool directories) {
  auto* ctx = Context();
  if (!ctx) return Error("das Fenster ist noch nicht bereit");
  return ctx->PickPath(directories);
}

void App::ClosePanel(const std::string& key) {
  if (auto* ctx = Context()) ctx->ClosePanel(key);
}

void App::InstallHotkeys(platform::WindowContext* ctx) {
  if (!ctx) return;
  {
    std::lock_guard<std::mutex> lock(hotkey_mu_);
    if (hotkeys_installed_) return;
    // Set before the keys are bound, so that of two threads arriving together, as from Startup and
    // EnsureServices, only one binds them. Without a window the flag stays unset and a later call
    // can still install.
    hotkeys_installed_ = true;
  }
  // Called after hotkey_mu_ is released, since the status callback takes the same lock and would
  // deadlock if it were run from inside this call.
  ctx->InstallHotkeys([this](int n) { OnHotkey(n); },
                      [this](platform::HotkeyStatus st) {
                        {
                          std::lock_guard<std::mutex> lock(hotkey_mu_);
                          hotkeys_ = std::move(st);
                        }
                        // Bumped after the status is stored, so whoever sees the new version also
                        // reads the new status.
                        shell_version_.fetch_add(1, std::memory_order_release);
                      });
}

// The saved address is read for each message, so a switch of instance takes effect with the next
// one. Messages from other pages are dropped silently, and so are unknown actions. An instance
// just opened from the chooser is obeyed only once LeftStartPage has saved its address.
void App::HandleShellMessage(const ShellMessage& m) {
  auto saved = LoadEndpoint();
  if (!saved.ok() || !FromSavedInstance(saved.value(), m.page)) return;
  if (m.action == "settings") {
    OpenSettings("menu");
  } else if (m.action == "notification") {
    ShowNotification(m.title, m.body);
  } else if (m.action == "menu") {
    ApplyWebMenus(m.body);
  }
}

// Drops a title that is blank after trimming. While the services are not running there is no
// setting to ask, and the notification is sent.
void App::ShowNotification(const std::string& title, const std::string& body) {
  std::string t = Trim(title);
  if (t.empty()) return;
  local::Server* s = services();
  if (s && !s->NotificationsEnabled()) return;
  (void)notes_.Send(Context(), t, Trim(body));
}

// Unlike ShowNotification, this neither trims the texts nor asks the user's setting.
void App::Notify(const std::string& title, const std::string& body) {
  (void)notes_.Send(Context(), title, body);
}

Status App::TestNotification() {
  return notes_.Send(Context(), "KOLM AI", "Systemhinweise funktionieren.");
}

// Builds the text in a fixed order of modifiers. Before the services run, the default gives
// "CmdOrCtrl+Shift+j". A key without modifiers is lowercased, so "F5" becomes "f5", and an empty
// key means no accelerator.
std::string App::ComposerAccelerator() {
  local::Shortcut sc;
  if (local::Server* s = services()) {
    sc = s->GetShortcut();
  } else {
    sc.key = "j";
    sc.cmd = sc.shift = true;
  }
  if (sc.key.empty()) return {};
  std::string mods;
  if (sc.cmd) mods += "CmdOrCtrl+";
  if (sc.shift) mods += "Shift+";
  if (sc.alt) mods += "OptionOrAlt+";
  if (sc.ctrl) mods += "Ctrl+";
  if (mods.empty()) return ToLowerAscii(sc.key);
  return mods + sc.key;
}

// Builds the whole bar anew from the current state. Five menus are fixed; with two menus from the
// page the bar has seven, the page's standing fifth and sixth, between edit and window.
std::vector<MenuItem> App::ApplicationMenu() {
  std::vector<MenuItem> bar;
  bar.push_back(Standard("app", "KOLM AI"));
  bar.push_back(Submenu(
      "Ablage", {
                    Action("Instanz wechseln...", "CmdOrCtrl+Shift+i", [this] { ShowChooser(); }),
                    Action("Neu laden", "CmdOrCtrl+r", [this] { ReloadPage(); }),
                }));
  bar.push_back(
      Submenu("Funktionen",
              {
                  Action("Einstellungen...", "CmdOrCtrl+,", [this] { OpenSettings("overview"); }),
                  Action("Datenbank anbinden...", "", [this] { OpenSettings("overview"); }),
                  Action("Tunnel...", "", [this] { OpenSettings("tunnel"); }),
                  Action("Sandbox...", "", [this] { OpenSettings("sandbox"); }),
                  Separator(),
                  Action("Composer", ComposerAccelerator(), [this] { OpenComposer(); }),
              }));
  bar.push_back(Standard("edit", "Bearbeiten"));
  // The returned list is a temporary that lives as long as the loop, so its entries can be moved
  // out instead of copied.
  for (MenuItem& m : WebMenuItems()) bar.push_back(std::move(m));
  bar.push_back(Standard("window", "Fenster"));
  return bar;
}

void App::RefreshMenu() {
  auto* ctx = Context();
  if (!ctx) return;
  ctx->SetMenu(ApplicationMenu());
}

bool App::ReplaceWebMenus(std::vector<MenuNode> nodes) {
  std::lock_guard<std::mutex> lock(web_menus_.mu);
  // Replacing nothing by nothing is no change, which spares a page without menus a rebuild at each
  // navigation. Two non-empty lists count as a change even when equal, as they are not compared.
  bool changed = !web_menus_.nodes.empty() || !nodes.empty();
  web_menus_.nodes = std::move(nodes);
  if (changed) shell_version_.fetch_add(1, std::memory_order_release);
  return changed;
}

// Returns a copy, so the menu is built and the status summarised without holding the lock.
std::vector<MenuNode> App::WebMenusSnapshot() {
  std::lock_guard<std::mutex> lock(web_menus_.mu);
  return web_menus_.nodes;
}

void App::ApplyWebMenus(const std::string& text) {
  // The setting is asked only when the services run; without them the page's menus are accepted.
  if (local::Server* s = services(); s && !s->WebMenusEnabled()) {
    PageEvent("kolm-shell-menu-error",
              {{"message", "Menüs der Website sind in den App-Einstellungen ausgeschaltet."}});
    return;
  }
  auto menus = ParseWebMenus(text);
  // On a parse error the page is told the reason and the menus accepted before stay in place.
  if (!menus.ok()) {
    PageEvent("kolm-shell-menu-error", {{"message", menus.error().message()}});
    return;
  }
  // ReplaceWebMenus has released its lock by now. RefreshMenu takes the same lock again through
  // WebMenusSnapshot, so the two steps cannot be merged under one lock.
  if (ReplaceWebMenus(std::move(menus).value())) RefreshMenu();
}

void App::ClearWebMenus() {
  if (ReplaceWebMenus({})) RefreshMenu();
}

namespace {

// Turns the page's nodes into menu entries, depth first. A node is judged in order: separator,
// then submenu if it has children, else a clickable entry; a submenu's own id, accelerator and
// check state are not used.
std::vector<MenuItem> BuildWebItems(const std::vector<MenuNode>& nodes,
                                    const std::function<void(std::string, bool)>& click) {
  std::vector<MenuItem> out;
  for (const MenuNode& n : nodes) {
    if (n.separator) {
      out.push_back(Separator());
      continue;
    }
    if (!n.items.empty()) {
      MenuItem sub = Submenu(n.label, BuildWebItems(n.items, click));
      sub.disabled = n.disabled;
      out.push_back(std::move(sub));
      continue;
    }
    MenuItem e;
    e.label = n.label;
    e.accelerator = n.accelerator;
    e.disabled = n.disabled;
    // Whether checked is present decides the kind, and its value only the initial mark: a node
    // with checked set to false is still a check entry, shown unticked.
    if (n.checked) {
      e.kind = MenuItem::Kind::kCheck;
      e.checked = *n.checked;
      // The id and the click function are captured by value, because the nodes are a local copy in
      // WebMenuItems that is gone when the user clicks.
      e.on_click = [click, id = n.id](bool checked) { click(id, checked); };
    } else {
      e.on_click = [click, id = n.id](bool) { click(id, false); };
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<MenuItem> App::WebMenuItems() {
  std::vector<MenuNode> nodes = WebMenusSnapshot();
  std::vector<MenuItem> out;
  auto click = [this](std::string id, bool checked) { WebMenuClicked(id, checked); };
  // Of a top-level node only the label and children count; it becomes a submenu even when it has
  // no children.
  for (const MenuNode& top : nodes)
    out.push_back(Submenu(top.label, BuildWebItems(top.items, click)));
  return out;
}

void App::WebMenuClicked(const std::string& id, bool checked) {
  PageEvent("kolm-shell-menu-click", {{"id", id}, {"checked", checked}});
}

// Sends an event to the main page; it is lost when there is no window. For the name
// "kolm-shell-menu-error" and a message "x" the script reads window.dispatchEvent(new
// CustomEvent("kolm-shell-menu-error",{detail:{"message":"x"}})); and both parts go through
// ScriptJson, so page or error text cannot end the literal.
void App::PageEvent(const std::string& name, const Json& detail) {
  auto* ctx = Context();
  if (!ctx) return;
  ctx->EvaluateScript("window.dispatchEvent(new CustomEvent(" + ScriptJson(Json(name)) +
                      ",{detail:" + ScriptJson(detail) + "}));");
}

OrderedJson App::ShellStatus() {
  OrderedJson hotkeys;
  {
    std::lock_guard<std::mutex> lock(hotkey_mu_);
    hotkeys["state"] = hotkeys_.state;
    hotkeys["message"] = hotkeys_.message;
    // Set explicitly so that a status without keys gives an empty array and not null.
    hotkeys["keys"] = OrderedJson::array();
    for (const auto& k : hotkeys_.keys)
      hotkeys["keys"].push_back({{"number", k.number}, {"label", k.label}, {"active", k.active}});
    hotkeys["via"] = hotkeys_.via;
  }
  OrderedJson s;
  s["notifications"] = notes_.StatusJson();
  s["webMenus"] = SummarizeMenus(WebMenusSnapshot());
  s["hotkeys"] = std::move(hotkeys);
  // Whether a window can be shown: without one the page disables the picker and the composer.
  s["windowed"] = windowed_.load();
  return s;
}

}  // namespace kolm::shell
