/*
 * Decides which address the main window shows, saves it, and starts the local services behind the
 * settings and composer pages. The window shell drives it through Callbacks: Startup publishes the
 * window, the start page asks LaunchState what to open, and LeftStartPage or StartPageLoadFailed
 * settles how an opening from the chooser went. Callbacks come in on different threads, so the
 * launch fields are copied or changed under mu_ and the window is called after the lock is
 * released. Callbacks has to run before the services start, because the server's hooks depend on
 * whether there is a window.
 */
#include "shell/app.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "base/text.h"
#include "local/services/local_services.h"
#include "shell/desktop_file.h"
#include "shell/endpoint.h"
#include "shell/instances.h"
#include "shell/presets.h"

namespace kolm::shell {

App::App(std::vector<std::string> own_args, const EmbeddedTree* pages, PlatformServices platform)
    : own_args_(std::move(own_args)), pages_(pages), platform_(std::move(platform)) {
  RemoveLeftoverTemps();
}

App::~App() {
  // The start-up sequence calls the hooks, which point into this object; it ends on its own.
  if (startup_.joinable()) startup_.join();
}

// Null until Startup has run, so callers test the result. The pointer is copied out and used
// without the lock.
platform::WindowContext* App::Context() {
  std::lock_guard<std::mutex> lock(mu_);
  return ctx_;
}

void App::Startup(platform::WindowContext* ctx) {
  std::string override_url;
  LaunchAction handed_over;
  {
    // Publishing the window and taking what was handed over happen under one lock.
    // OnSecondInstance therefore either finds no window and leaves its address and action here, or
    // finds the window and acts itself; nothing is done twice or lost in between.
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = ctx;
    override_url = override_url_;
    handed_over = std::exchange(pending_action_, {});
  }
  if (!override_url.empty()) Navigate(ctx, override_url);
  notes_.Init(ctx);
  // EnsureServices installs the hotkeys itself when it starts the server, but returns early if the
  // server already ran before the window existed. This call covers that case; otherwise
  // InstallHotkeys finds its flag set and does nothing.
  if (EnsureServices()) InstallHotkeys(ctx);
  // Comes after the services so that the composer entry shows the shortcut they hold, not the
  // built-in default.
  RefreshMenu();
  Perform(ActionFromArgs(own_args_));
  Perform(handed_over);
}

void App::DomReady(platform::WindowContext* ctx) {
  // The menus belonged to the page just left, and their clicks are sent as events into whatever
  // page is loaded, so they must not outlive it.
  ClearWebMenus();
  RefreshInstances();
  if (ctx) ctx->EvaluateScript(kBridgeScript);
}

// Answers with the first source that applies: a read error of the saved address, a failed opening,
// the forced chooser, a handed-over address, this launch's own arguments, then the saved address.
// Each error and the forced chooser come with an empty url.
Json App::LaunchState() {
  std::string override_url;
  bool force_chooser, args_consumed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The chooser is shown (again): what it opened last did not arrive.
    opening_.clear();
    override_url = override_url_;
    force_chooser = force_chooser_;
    args_consumed = args_consumed_;
    // Marked on each call, whichever branch answers, so the program's own arguments count for the
    // first call only and a later return to the chooser does not open them again.
    args_consumed_ = true;
  }
  auto state = [](const std::string& url, const std::string& saved, const std::string& error) {
    return Json{{"url", url}, {"saved", saved}, {"error", error}};
  };
  auto saved = LoadEndpoint();
  if (!saved.ok()) return state("", "", "Die gespeicherte Adresse konnte nicht gelesen werden.");
  const std::string& s = saved.value();
  {
    // Taken out as it is reported, so a failure shows once. With A saved and B failing to load,
    // this call gives url "", saved B and the reason; the next one gives url A and saved A.
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_failed_.empty())
      return state("", std::exchange(open_failed_address_, {}), std::exchange(open_failed_, {}));
  }
  if (force_chooser) return state("", s, "");
  if (!override_url.empty()) return state(override_url, override_url, "");
  if (!args_consumed) {
    std::string candidate = ProcessEndpoint(own_args_);
    if (!candidate.empty()) {
      auto n = Normalize(candidate);
      if (!n.ok()) return state("", s, n.error().message());
      // With a window the address is only noted, and LeftStartPage saves it on arrival. Headless
      // runs get no such event and save at once.
      if (windowed_.load()) {
        std::lock_guard<std::mutex> lock(mu_);
        opening_ = n.value();
      } else if (!SaveAndRefresh(n.value()).ok()) {
        return state("", s, "Die Adresse konnte nicht gespeichert werden.");
      }
      return state(n.value(), n.value(), "");
    }
  }
  return state(s, s, "");
}

// Returns the normalised address. When a headless save fails, the function leaves before the lock,
// so the forced chooser and the handed-over address stay as they were.
Result<std::string> App::OpenEndpoint(const std::string& text) {
  auto n = Normalize(text);
  if (!n.ok()) return n.error();
  bool windowed = windowed_.load();
  if (!windowed) {
    if (Status st = SaveAndRefresh(n.value()); !st.ok()) return st.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    force_chooser_ = false;
    override_url_.clear();
    // Noted before the caller gets the address back, so the navigation that follows finds it in
    // LeftStartPage.
    if (windowed) opening_ = n.value();
  }
  return n;
}

void App::LeftStartPage(platform::WindowContext*) {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptied as it is read, so one opening is saved at most once. It is empty when the chooser
    // opened nothing, as after OnSecondInstance, which saves for itself.
    address = std::exchange(opening_, {});
  }
  if (address.empty()) return;
  // The page is there; a failed save only means the address is asked again at the next start.
  if (Status st = SaveAndRefresh(address); !st.ok())
    std::fprintf(stderr, "Die Adresse konnte nicht gespeichert werden: %s\n", st.message().c_str());
}

void App::StartPageLoadFailed(platform::WindowContext* ctx, const std::string& uri,
                              const std::string& error, bool timed_out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string address = std::exchange(opening_, {});
    // Without a noted address the failed uri itself is named. Either way the saved address stays
    // untouched.
    if (address.empty()) address = uri;
    open_failed_address_ = address;
    open_failed_ = timed_out ? "Die Instanz " + address +
                                   " antwortet nicht: innerhalb von 15 Sekunden kam keine Antwort "
                                   "(Adresse prüfen oder später erneut versuchen)."
                             : "Die Instanz " + address +
                                   " ist nicht erreichbar (Adresse und Netzwerk prüfen): " + error;
  }
  // Only after the reason is stored, because the reloaded start page learns it through
  // LaunchState.
  if (ctx) ctx->LoadStartPage();
}

void App::OnSecondInstance(const std::vector<std::string>& args) {
  LaunchAction action = ActionFromArgs(args);
  bool window_up;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Remembered for the whole call: it decides whether this call or Startup performs the action.
    // A launch without an action does not overwrite one already waiting, while a newer action
    // replaces an older one.
    window_up = ctx_ != nullptr;
    if (!window_up && action.kind != LaunchAction::Kind::kNone) pending_action_ = action;
  }
  // A blank or bad address only brings the window to the front, unless the launch asked for a
  // panel: that comes to the front instead.
  auto n = Normalize(FromArgs(args));
  if (!n.ok()) {
    if (action.kind == LaunchAction::Kind::kNone) Focus();
    if (window_up) Perform(action);
    return;
  }
  (void)SaveAndRefresh(n.value());  // a failed save still opens the address
  platform::WindowContext* ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    force_chooser_ = false;
    // Kept beyond this navigation: until OpenEndpoint clears it, LaunchState prefers it to the
    // saved address, which also covers a failed save.
    override_url_ = n.value();
    opening_.clear();  // saved above already
    ctx = ctx_;
  }
  // The page goes first, since Navigate raises the main window and would otherwise cover the panel
  // opened next.
  if (ctx) Navigate(ctx, n.value());
  // Tests window_up and not ctx: if the window appeared in the meantime, ctx is set but the action
  // was left for Startup, and testing ctx would perform it twice.
  if (window_up) Perform(action);
}

void App::Navigate(platform::WindowContext* ctx, const std::string& address) {
  if (!ctx) return;
  ctx->ShowWindow();
  // replace takes over the current history entry, so going back does not lead to the page being
  // left.
  ctx->EvaluateScript("window.location.replace(" + ScriptLiteral(address) + ")");
}

void App::ShowChooser() {
  platform::WindowContext* ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the start page loads, or LaunchState would hand out the saved address again
    // instead of an empty url. It stays set until OpenEndpoint or a second launch with a usable
    // address clears it.
    force_chooser_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->LoadStartPage();
}

void App::Focus() {
  if (auto* ctx = Context()) ctx->ShowWindow();
}

void App::ReloadPage() {
  if (auto* ctx = Context()) ctx->Reload();
}

Result<Json> App::CallMethod(const std::string& method, const Json& args) {
  if (method == "LaunchState") return LaunchState();
  if (method == "Presets") return PresetsJson();
  if (method == "OpenEndpoint") {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return Error("die Adresse fehlt");
    auto r = OpenEndpoint(args[0].get<std::string>());
    if (!r.ok()) return r.error();
    return Json(r.value());
  }
  return Error("Unbekannte Methode " + method);
}

platform::ShellCallbacks App::Callbacks() {
  // Read by LaunchState and OpenEndpoint to postpone saving, and by EnsureServices to offer the
  // picker. Those hooks are set once, so setting this after the services started would leave them
  // absent.
  windowed_.store(true);
  platform::ShellCallbacks cb;
  cb.startup = [this](platform::WindowContext* ctx) { Startup(ctx); };
  cb.dom_ready = [this](platform::WindowContext* ctx) { DomReady(ctx); };
  cb.left_start_page = [this](platform::WindowContext* ctx, std::string) { LeftStartPage(ctx); };
  cb.start_page_load_failed = [this](platform::WindowContext* ctx, std::string uri,
                                     std::string error, bool timed_out) {
    StartPageLoadFailed(ctx, uri, error, timed_out);
  };
  cb.second_instance = [this](std::vector<std::string> args, std::string) {
    OnSecondInstance(args);
  };
  cb.call_method = [this](const std::string& m, const Json& a) { return CallMethod(m, a); };
  cb.shell_message = [this](std::string page, std::string action, std::string title,
                            std::string body) {
    HandleShellMessage({std::move(page), std::move(action), std::move(title), std::move(body)});
  };
  cb.menu = ApplicationMenu();
  return cb;
}

bool App::EnsureServices() {
  if (services()) return true;
  std::lock_guard<std::mutex> start(start_mu_);
  // Checked again because another thread may have finished the start while this one waited for the
  // lock.
  if (services()) return true;
  if (!pages_ || !pages_->Find("index.html") || !pages_->Find("settings.html")) return false;
  auto secrets = platform_.open_secrets ? platform_.open_secrets() : nullptr;
  // Without a platform store the credentials live in memory and are gone when the process ends.
  if (!secrets) secrets = std::make_shared<local::MemoryCredentialStore>();
  auto started = local::StartLocalServices(
      pages_, [this] { RefreshMenu(); }, std::move(secrets));
  if (!started.ok()) return false;
  std::unique_ptr<local::Server> server = std::move(started).value();
  local::Server::Hooks hooks;
  hooks.endpoint = [this] { return ConnectedEndpoint(); };
  hooks.endpoint_version = DesktopFileVersion;
  hooks.cookies = platform_.cookies;
  hooks.set_launch = platform_.set_login_item;
  hooks.launch_present = platform_.login_item_present;
  hooks.launch_version = platform_.login_item_version;
  hooks.instances = [this](const std::string& action, const std::string& url, bool enabled) {
    return Instances(action, url, enabled);
  };
  hooks.open_composer = [this] { OpenComposer(); };
  // Without a window (headless) the picker and the test notification stay absent, so the
  // settings page can tell.
  if (windowed_.load()) {
    hooks.pick = [this](bool directories) { return Pick(directories); };
    hooks.test_notify = [this] { return TestNotification(); };
  }
  hooks.close_panel = [this](const std::string& key) { ClosePanel(key); };
  hooks.notify = [this](const std::string& title, const std::string& body) { Notify(title, body); };
  hooks.shell_status = [this] { return Json(ShellStatus()); };
  hooks.shell_status_version = [this] {
    // A sum of two counters: a bump of either one changes it, so one number covers menus, hotkeys
    // and notifications.
    return shell_version_.load(std::memory_order_acquire) + notes_.Version();
  };
  hooks.clear_web_menus = [this] { ClearWebMenus(); };
  server->SetHooks(std::move(hooks));
  server->Serve();
  local::Server* published = server.get();
  server_ = std::move(server);
  // Published last, after the hooks are set and serving has begun. The release pairs with the
  // acquire in services(), so a thread that sees the pointer also sees the finished set-up.
  services_.store(published, std::memory_order_release);
  published->ApplyLaunch();
  startup_ = std::thread([published, done = startup_done_] {
    published->RunStartup();
    *done = true;
  });
  InstallHotkeys(Context());
  return true;
}

std::string App::ConnectedEndpoint() {
  auto e = LoadEndpoint();
  return e.ok() ? e.value() : std::string();
}

Status App::SaveAndRefresh(const std::string& address) {
  Status st = SaveEndpoint(address);
  if (st.ok()) RefreshInstances();
  return st;
}

void App::RefreshInstances() {
  auto* ctx = Context();
  // With neither a window nor a platform sidebar nobody would receive the record, so the state is
  // not even read.
  if (!ctx && !platform_.set_instance_sidebar) return;
  auto state = InstanceState();
  if (!state.ok()) return;
  std::string record = DumpCompact(state->ToJson());
  if (platform_.set_instance_sidebar) platform_.set_instance_sidebar(record);
  if (ctx)
    ctx->SetInstanceSidebar(record, [this](std::string address) { SwitchInstance(address); });
}

void App::SwitchInstance(const std::string& address) {
  auto updated = UpdateInstances("switch", address, false);
  if (!updated.ok()) return;
  RefreshInstances();
  // Navigates to the endpoint in the updated state, not to the text passed in.
  if (auto* ctx = Context()) Navigate(ctx, updated->endpoint);
}

Result<OrderedJson> App::Instances(const std::string& action, const std::string& address,
                                   bool enabled) {
  // An empty action only reads the state; other actions change it, refresh the sidebar and return
  // the new state.
  if (action.empty()) {
    auto state = InstanceState();
    if (!state.ok()) return state.error();
    return state->ToJson();
  }
  auto updated = UpdateInstances(action, address, enabled);
  if (!updated.ok()) return updated.error();
  RefreshInstances();
  if (action == "switch") {
    if (auto* ctx = Context()) Navigate(ctx, updated->endpoint);
  }
  return updated->ToJson();
}

}  // namespace kolm::shell
