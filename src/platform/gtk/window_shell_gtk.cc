// The window shell on GTK3 and WebKitGTK: one application window holding one web view.
//
// Threads: GTK and WebKit are touched on the main thread only. Hooks run on background threads;
// whatever they ask of the window is queued back with g_main_context_invoke.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/parts_gtk.h"
#include "platform/gtk/web_context_gtk.h"
#include "platform/window_shell.h"

namespace kolm::platform {
namespace {

constexpr char kScheme[] = "kolm-app";
constexpr char kSchemeRoot[] = "kolm-app://app/";
constexpr char kMethodHandler[] = "kolmApp";

// Runs a hook; an exception it lets out is reported here instead of ending the process.
void RunHook(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Fehler in %s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "Fehler in %s\n", name);
  }
}

// One background thread that runs its tasks in the order they were posted. The thread is
// detached and owns the queue's state, so a hook still running at the end cannot block quitting.
class SerialQueue {
 public:
  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue() { Close(); }

  void Post(const char* name, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return;
    s_->tasks.emplace_back(name, std::move(task));
    if (!s_->started) {
      s_->started = true;
      std::thread(Loop, s_).detach();
    }
    s_->cv.notify_one();
  }

  // Drops what has not started yet; the running task finishes on its own.
  void Close() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    s_->tasks.clear();
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<const char*, std::function<void()>>> tasks;
    bool started = false;
    bool closed = false;
  };

  static void Loop(std::shared_ptr<State> s) {
    for (;;) {
      std::pair<const char*, std::function<void()>> task;
      {
        std::unique_lock<std::mutex> lock(s->mu);
        s->cv.wait(lock, [&] { return s->closed || !s->tasks.empty(); });
        if (s->closed) return;
        task = std::move(s->tasks.front());
        s->tasks.pop_front();
      }
      RunHook(task.first, task.second);
    }
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct Shell;

class Context : public WindowContext {
 public:
  explicit Context(Shell* shell) : shell_(shell) {}
  void EvaluateScript(const std::string& script) override;
  void Reload() override;
  void LoadStartPage() override;
  void ShowWindow() override;
  void SetMenu(std::vector<MenuItem> menu) override;
  void ShowPanel(const PanelParams& params) override;
  void ClosePanel(const std::string& key) override;
  Result<std::string> PickPath(bool directories) override;
  Status SetUpNotifications() override { return gtk::NotificationsSetUp(); }
  Result<bool> NotificationsAuthorized() override { return gtk::NotificationServerReachable(); }
  Status SendNotification(const std::string& id, const std::string& title,
                          const std::string& body) override {
    return gtk::SendNotification(id, title, body);
  }
  void InstallHotkeys(std::function<void(int)> on_hotkey,
                      std::function<void(HotkeyStatus)> on_status) override;
  void SetInstanceSidebar(const std::string& record,
                          std::function<void(std::string)> on_switch) override;

 private:
  Shell* shell_;
};

// Everything one run of the shell owns. Shared with the background threads; the GTK members are
// used and released on the main thread only.
struct Shell : std::enable_shared_from_this<Shell> {
  WindowOptions options;
  ShellCallbacks callbacks;
  Context context{this};

  // Set on the main thread before the main loop lets go of the main context; from then on the
  // window is gone and queued window work is skipped.
  std::atomic<bool> closed{false};
  SerialQueue dom_ready_queue;
  SerialQueue second_instance_queue;

  GtkApplication* app = nullptr;
  bool window_built = false;
  GRef<WebKitWebContext> web_context;
  GRef<WebKitUserContentManager> content_manager;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<gtk::MenuBar> menu_bar;
  std::unique_ptr<gtk::Panels> panels;
  std::unique_ptr<gtk::Rail> rail;

  std::string StartUri() const { return kSchemeRoot + options.start_page; }

  // A load away from the start page, watched for its first byte (main thread only).
  std::string committed_uri;
  bool leaving_start = false;
  bool timed_out = false;
  guint first_byte_timer = 0;
  void StopFirstByteTimer() {
    if (first_byte_timer) g_source_remove(first_byte_timer);
    first_byte_timer = 0;
  }

  void MarkClosed() {
    closed = true;
    window = nullptr;
    view = nullptr;
    dom_ready_queue.Close();
    second_instance_queue.Close();
  }
};

// Runs fn on the main thread with the window still there; skipped once the window is gone.
void OnMain(std::shared_ptr<Shell> shell, std::function<void(Shell&)> fn) {
  struct Task {
    std::shared_ptr<Shell> shell;
    std::function<void(Shell&)> fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Task*>(data);
        if (!t->shell->closed && t->shell->view) t->fn(*t->shell);
        return G_SOURCE_REMOVE;
      },
      new Task{std::move(shell), std::move(fn)},
      [](gpointer data) { delete static_cast<Task*>(data); });
}

void Context::EvaluateScript(const std::string& script) {
  OnMain(shell_->shared_from_this(), [script](Shell& s) {
    webkit_web_view_evaluate_javascript(s.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Context::Reload() {
  OnMain(shell_->shared_from_this(), [](Shell& s) { webkit_web_view_reload(s.view); });
}

void Context::LoadStartPage() {
  OnMain(shell_->shared_from_this(),
         [](Shell& s) { webkit_web_view_load_uri(s.view, s.StartUri().c_str()); });
}

void Context::ShowWindow() {
  OnMain(shell_->shared_from_this(), [](Shell& s) {
    gtk_window_deiconify(GTK_WINDOW(s.window));
    gtk::Trace(std::string("window ") + gtk::PresentWindow(GTK_WINDOW(s.window)));
  });
}

void Context::SetMenu(std::vector<MenuItem> menu) {
  OnMain(shell_->shared_from_this(), [menu = std::move(menu)](Shell& s) {
    if (s.menu_bar) s.menu_bar->Replace(menu);
  });
}

void Context::ShowPanel(const PanelParams& params) {
  OnMain(shell_->shared_from_this(), [params](Shell& s) {
    if (s.panels) s.panels->Show(params);
  });
}

void Context::ClosePanel(const std::string& key) {
  OnMain(shell_->shared_from_this(), [key](Shell& s) {
    if (s.panels) s.panels->Close(key);
  });
}

Result<std::string> Context::PickPath(bool directories) {
  std::shared_ptr<Shell> shell = shell_->shared_from_this();
  return gtk::PickPathFromWorker(
      [shell]() -> GtkWindow* { return shell->window ? GTK_WINDOW(shell->window) : nullptr; },
      directories);
}

void Context::InstallHotkeys(std::function<void(int)> on_hotkey,
                             std::function<void(HotkeyStatus)> on_status) {
  OnMain(shell_->shared_from_this(),
         [on_hotkey, on_status](Shell&) { gtk::InstallHotkeys(on_hotkey, on_status); });
}

void Context::SetInstanceSidebar(const std::string& record,
                                 std::function<void(std::string)> on_switch) {
  OnMain(shell_->shared_from_this(), [record, on_switch](Shell& s) {
    if (s.rail) s.rail->Layout(record, on_switch);
  });
}

void FinishNotFound(WebKitURISchemeRequest* request, const char* uri) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nicht gefunden: %s", uri);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Serves the embedded page set at kolm-app://app/<path>.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!g_str_has_prefix(uri, kSchemeRoot) || !shell->options.pages) {
    FinishNotFound(request, uri);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = shell->options.start_page;
  const EmbeddedFile* file = shell->options.pages->Find(path);
  if (!file) {
    FinishNotFound(request, uri);
    return;
  }
  // The tree lives as long as the program, so the stream can read it in place.
  GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->data.size())));
  std::string type(ContentTypeFor(path));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Scripts only see the type through a header (fetch's Response.headers).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void ReplyError(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

// Answers a method call on the main thread and lets go of the reply and its context.
void Reply(WebKitScriptMessageReply* reply, JSCContext* js, const Result<Json>& result) {
  if (!result.ok()) {
    ReplyError(reply, result.error().message());
  } else {
    std::string text = DumpCompact(*result);
    JSCValue* value = jsc_value_new_from_json(js, text.c_str());
    if (value && !jsc_context_get_exception(js)) {
      webkit_script_message_reply_return_value(reply, value);
    } else {
      jsc_context_clear_exception(js);
      ReplyError(reply, "die Antwort ließ sich nicht übergeben");
    }
    if (value) g_object_unref(value);
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

// {method, args} from a page of the embedded set: the hook runs on its own thread, since it may
// block, and the answer resolves or rejects the page's promise.
gboolean OnMethodMessage(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Remote pages see the same handler; only our own pages may call.
  const char* page = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (!page || !g_str_has_prefix(page, "kolm-app://")) {
    ReplyError(reply, "nicht erlaubt");
    return TRUE;
  }
  gchar* text = jsc_value_to_json(message, 0);
  Json call = Json::parse(text ? text : "", nullptr, /*allow_exceptions=*/false);
  g_free(text);
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    ReplyError(reply, "ungültiger Methodenaufruf");
    return TRUE;
  }
  std::string method = call["method"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::array();

  webkit_script_message_reply_ref(reply);
  auto* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
  std::thread([shell = shell->shared_from_this(), method = std::move(method),
               args = std::move(args), reply, js] {
    auto result = std::make_shared<Result<Json>>(Error("unbekannte Methode: " + method));
    RunHook("call_method", [&] {
      if (shell->callbacks.call_method) *result = shell->callbacks.call_method(method, args);
    });
    // Once the window is gone the reply is left alone: WebKit may only be called while it runs.
    OnMain(shell, [reply, js, result](Shell&) { Reply(reply, js, *result); });
  }).detach();
  return TRUE;
}

constexpr guint kFirstByteSeconds = 15;

bool OnStartPage(const std::string& uri) {
  return uri.rfind(kScheme, 0) == 0;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  if (event == WEBKIT_LOAD_STARTED) {
    // Only the way out of the chooser is watched: the hub's own navigations are its business.
    // The view names the new address only once it commits.
    shell->StopFirstByteTimer();
    shell->leaving_start = OnStartPage(shell->committed_uri);
    shell->timed_out = false;
    if (shell->leaving_start) {
      shell->first_byte_timer = g_timeout_add_seconds(
          kFirstByteSeconds,
          [](gpointer self) -> gboolean {
            auto* s = static_cast<Shell*>(self);
            s->first_byte_timer = 0;
            s->timed_out = true;
            // Ends in load-failed, which reports it.
            if (s->view) webkit_web_view_stop_loading(s->view);
            return G_SOURCE_REMOVE;
          },
          shell);
    }
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    shell->committed_uri = uri;
    shell->StopFirstByteTimer();
    if (std::exchange(shell->leaving_start, false) && !OnStartPage(uri)) {
      gtk::Trace("left start page");
      shell->dom_ready_queue.Post("left_start_page", [s = shell->shared_from_this(), uri] {
        if (s->callbacks.left_start_page) s->callbacks.left_start_page(&s->context, uri);
      });
    }
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  shell->dom_ready_queue.Post("dom_ready", [s = shell->shared_from_this()] {
    if (s->callbacks.dom_ready) s->callbacks.dom_ready(&s->context);
  });
}

// A load away from the chooser that fails goes back to the chooser with the reason, rather than
// to WebKit's error page.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, const gchar* failing_uri, GError* error,
                      gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->leaving_start || OnStartPage(failing_uri ? failing_uri : "")) return FALSE;
  shell->leaving_start = false;
  shell->StopFirstByteTimer();
  bool timed_out = std::exchange(shell->timed_out, false);
  // A load cancelled for another one (a second launch's address) is no failure.
  if (!timed_out && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  std::string uri = failing_uri ? failing_uri : "";
  std::string why = timed_out || !error ? "" : error->message;
  gtk::Trace(std::string("start page load failed ") + (timed_out ? "time-out" : "error"));
  shell->dom_ready_queue.Post(
      "start_page_load_failed", [s = shell->shared_from_this(), uri, why, timed_out] {
        if (s->callbacks.start_page_load_failed)
          s->callbacks.start_page_load_failed(&s->context, uri, why, timed_out);
      });
  return TRUE;
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->StopFirstByteTimer();
  // Panels belong to the main window; they go with it.
  if (shell->panels) shell->panels->CloseAll();
  shell->MarkClosed();
  g_application_release(G_APPLICATION(shell->app));
}

// The hub is one long-lived page, not a browser with a back-forward history: the document
// browser model keeps less in memory (figures in bench/shell_memory.py). KOLM_WEBKIT_CACHE_MODEL
// ("web-browser", "document-viewer") overrides it for measurements.
WebKitCacheModel CacheModel() {
  const char* m = std::getenv("KOLM_WEBKIT_CACHE_MODEL");
  std::string model = m ? m : "";
  if (model == "web-browser") return WEBKIT_CACHE_MODEL_WEB_BROWSER;
  if (model == "document-viewer") return WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
  return WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
}

// CSS wants a full stop in numbers whatever LC_NUMERIC says (GTK has set the user's locale).
std::string CssNumber(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return ec == std::errc() ? std::string(buf, end) : "1";
}

// The window's colour and a menu bar that stays readable on it: the bar has no background of
// its own, so on a dark window its text turns light.
std::string ShellCss(const uint8_t rgba[4]) {
  std::string colour = "rgba(" + std::to_string(rgba[0]) + "," + std::to_string(rgba[1]) + "," +
                       std::to_string(rgba[2]) + "," + CssNumber(rgba[3] / 255.0) + ")";
  std::string css = "window.kolm-shell { background-color: " + colour + "; }\n";
  int brightness = (299 * rgba[0] + 587 * rgba[1] + 114 * rgba[2]) / 1000;
  if (brightness < 128) {
    css +=
        "window.kolm-shell menubar { color: #eceef4; box-shadow: inset 0 -1px rgba(255,255,255,"
        "0.08); }\n"
        "window.kolm-shell menubar > menuitem:hover { color: #ffffff; box-shadow: inset 0 -3px "
        "#8f83ff; }\n"
        "window.kolm-shell menubar > menuitem:disabled { color: #6c7183; }\n";
  }
  return css;
}

void BuildWindow(Shell& s) {
  const WindowOptions& o = s.options;
  // The shared context keeps the cookie store every web view of the program uses.
  s.web_context.reset(WEBKIT_WEB_CONTEXT(g_object_ref(SharedWebContext())));
  webkit_web_context_register_uri_scheme(s.web_context.get(), kScheme, OnSchemeRequest, &s,
                                         nullptr);
  webkit_web_context_set_cache_model(s.web_context.get(), CacheModel());

  s.content_manager.reset(webkit_user_content_manager_new());
  g_signal_connect(s.content_manager.get(), "script-message-with-reply-received::kolmApp",
                   G_CALLBACK(OnMethodMessage), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content_manager.get(),
                                                                         kMethodHandler, nullptr);

  s.view = NewWebView("main", s.content_manager.get());
  GdkRGBA background = {o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0,
                        o.background[3] / 255.0};
  webkit_web_view_set_background_color(s.view, &background);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(OnLoadChanged), &s);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(OnLoadFailed), &s);

  s.window = gtk_application_window_new(s.app);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, o.title.c_str());
  GdkDisplay* display = gtk_widget_get_display(s.window);
  WindowSize area = gtk::StartWorkArea(display);
  WindowFit fit = FitToWorkArea({o.width, o.height}, {o.min_width, o.min_height}, area,
                                gtk::OnWayland(display));
  gtk_window_set_default_size(window, fit.size.width, fit.size.height);
  gtk_widget_set_size_request(s.window, fit.minimum.width, fit.minimum.height);
  gtk::Trace("window-fit " + std::to_string(fit.size.width) + " " +
             std::to_string(fit.size.height) + " area " + std::to_string(area.width) + " " +
             std::to_string(area.height));
  // The window's own colour shows before the first paint of the page and around it.
  gtk_style_context_add_class(gtk_widget_get_style_context(s.window), "kolm-shell");
  std::string css = ShellCss(o.background);
  GRef<GtkCssProvider> provider(gtk_css_provider_new());
  GError* css_error = nullptr;
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, &css_error)) {
    std::fprintf(stderr, "Fensterstil ungültig: %s\n", css_error->message);
    g_error_free(css_error);
  }
  // For the whole screen, so the rules reach the menu bar's items inside the window too; the
  // selectors keep them to this window (menus open in windows of their own).
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(s.window),
                                            GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Menu bar above; the instance rail left of the web view.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  s.menu_bar = std::make_unique<gtk::MenuBar>(window, s.view);
  s.menu_bar->Replace(s.callbacks.menu);
  s.rail = std::make_unique<gtk::Rail>();
  s.panels = std::make_unique<gtk::Panels>();
  gtk_box_pack_start(GTK_BOX(column), s.menu_bar->widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), s.rail->widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), GTK_WIDGET(s.view), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), column);
  s.rail->Watch(row);
  gtk::InstallShellBridge(s.content_manager.get(), s.view, window,
                          [shell = s.shared_from_this()](std::string page, std::string action,
                                                         std::string title, std::string body) {
                            if (shell->callbacks.shell_message)
                              shell->callbacks.shell_message(std::move(page), std::move(action),
                                                             std::move(title), std::move(body));
                          });
  g_signal_connect(s.window, "destroy", G_CALLBACK(OnWindowDestroy), &s);
  gtk_widget_show_all(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  webkit_web_view_load_uri(s.view, s.StartUri().c_str());

  std::thread([shell = s.shared_from_this()] {
    RunHook("startup", [&] {
      if (shell->callbacks.startup) shell->callbacks.startup(&shell->context);
    });
  }).detach();
}

int OnCommandLine(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->window_built) {
    // Our own launch: the hold keeps the application alive until the window closes.
    shell->window_built = true;
    g_application_hold(app);
    BuildWindow(*shell);
    return 0;
  }
  // GTK passes the launch's startup id in the platform data, for the window the launch brings
  // forward; a launch without one drops an earlier token too.
  std::string token;
  if (GVariant* platform = g_application_command_line_get_platform_data(command_line)) {
    const gchar* id = nullptr;
    if (g_variant_lookup(platform, "desktop-startup-id", "&s", &id) && id) token = id;
    g_variant_unref(platform);
  }
  gtk::NoteActivationToken(token);
  gtk::Trace(token.empty() ? "hand-off" : "hand-off startup-id");
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd_raw = g_application_command_line_get_cwd(command_line);
  std::string cwd = cwd_raw ? cwd_raw : "";
  shell->second_instance_queue.Post(
      "second_instance", [s = shell->shared_from_this(), args = std::move(args), cwd]() mutable {
        if (s->callbacks.second_instance) s->callbacks.second_instance(std::move(args), cwd);
      });
  return 0;
}

void OnShutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->MarkClosed();
  shell->content_manager.reset();
  shell->web_context.reset();
}

// Hooks may hand the context to threads that outlive the run; the context must stay valid for
// the rest of the process, so every shell is kept.
void KeepForProcess(std::shared_ptr<Shell> shell) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<Shell>>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(shell));
}

}  // namespace

Status RunWindowShell(const WindowOptions& options, ShellCallbacks callbacks, int argc,
                      char** argv) {
  if (options.app_id.empty() || !g_application_id_is_valid(options.app_id.c_str()))
    return Error("ungültige Anwendungskennung: " + options.app_id);
  // Every window carries the application id: as the X11 instance name, and on Wayland as the
  // app id of windows that are not the application's own (the panels).
  g_set_prgname(options.app_id.c_str());
  // Checked before the application exists, which would abort without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    // GDK tries Wayland, then X11: both variables it read are named, set or not.
    std::string seen;
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
      const char* value = std::getenv(name);
      if (!seen.empty()) seen += ", ";
      seen += value ? std::string(name) + "=" + value : std::string(name) + " nicht gesetzt";
    }
    return Error("Das Fenster kann nicht geöffnet werden: keine grafische Anzeige erreichbar (" +
                 seen + "); ohne Fenster läuft kolm-desktop --headless");
  }

  // The class too, as the desktop entry's name and StartupWMClass are (after gtk_init, which
  // would capitalise it).
  gdk_set_program_class(options.app_id.c_str());
  gtk_window_set_default_icon_name("kolm-desktop");
  auto shell = std::make_shared<Shell>();
  KeepForProcess(shell);
  shell->options = options;
  shell->callbacks = std::move(callbacks);
  shell->app = gtk_application_new(options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(OnCommandLine), shell.get());
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(OnShutdown), shell.get());
  int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  shell->MarkClosed();
  g_object_unref(shell->app);
  shell->app = nullptr;
  if (status != 0)
    return Error("Die Anwendung wurde mit dem Status " + std::to_string(status) + " beendet");
  return Status::Ok();
}

}  // namespace kolm::platform

// The entry the program looks up after loading this module, so that headless runs never load
// GTK or WebKit.
extern "C" __attribute__((visibility("default"))) int kolm_run_window_shell(
    const kolm::platform::WindowOptions* options, kolm::platform::ShellCallbacks* callbacks,
    int argc, char** argv, std::string* error) {
  kolm::Status st = kolm::platform::RunWindowShell(*options, std::move(*callbacks), argc, argv);
  if (st.ok()) return 0;
  *error = st.message();
  return 1;
}
