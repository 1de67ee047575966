// The page bridge's native side. Page scripts cannot reach a handler of the isolated world, and
// the relay runs in the top frame only, so sub-frames and other documents cannot post.
#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

constexpr char kWorld[] = "kolm";
// The page and the isolated world share DOM events but not script objects, so the event's detail
// must be JSON text. Text that does not parse is dropped by the empty catch.
constexpr char kRelay[] =
    "document.addEventListener('kolm-shell-post', function (e) {"
    "  try { window.webkit.messageHandlers.kolmShell.postMessage(JSON.parse(e.detail)); }"
    "  catch (err) {}"
    "});";

struct Bridge {
  WebKitWebView* view;
  GtkWindow* window;
  ShellMessageFn on_message;
  // The last press on the view, for a drag the page asks for.
  guint button = 0;
  gint x = 0, y = 0;
  guint32 time = 0;
};

// A missing property and one that is not a string both give an empty string, so a numeric title
// arrives as "".
std::string Member(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return {};
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* b = static_cast<Bridge*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  // Arrays are objects in JavaScript too, so they need their own check.
  if (!jsc_value_is_object(v) || jsc_value_is_array(v)) return;
  std::string action = Member(v, "action");
  if (action == "drag") {
    // button is 0 until the first press, and a drag asked for before that is ignored.
    if (b->button)
      gtk_window_begin_move_drag(b->window, static_cast<gint>(b->button), b->x, b->y, b->time);
    return;
  }
  // The address comes from the view, not from the message, so a page cannot name another one as
  // its own.
  const char* uri = webkit_web_view_get_uri(b->view);
  std::string page = uri ? uri : "";
  std::string title = Member(v, "title"), body = Member(v, "body");
  if (!b->on_message) return;
  // The callback and the strings are copied, since the thread may still run when the Bridge has
  // been deleted.
  RunDetached("shell_message",
              [fn = b->on_message, page, action, title, body] { fn(page, action, title, body); });
}

gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* b = static_cast<Bridge*>(data);
  b->button = e->button;
  b->x = static_cast<gint>(e->x_root);
  b->y = static_cast<gint>(e->y_root);
  b->time = e->time;
  // FALSE passes the press on, so the web view still handles it.
  return FALSE;
}

}  // namespace

void InstallShellBridge(WebKitUserContentManager* content, WebKitWebView* view, GtkWindow* window,
                        ShellMessageFn on_message) {
  // Lives as long as the content manager.
  auto* b = new Bridge{view, window, std::move(on_message)};
  g_object_set_data_full(G_OBJECT(content), "kolm-bridge", b,
                         [](gpointer d) { delete static_cast<Bridge*>(d); });
  // Connected before the handler is registered, so that no early message is missed.
  g_signal_connect(content, "script-message-received::kolmShell", G_CALLBACK(OnMessage), b);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "kolmShell",
                                                                       kWorld);
  // Injected at document start, the listener exists before the page's own scripts run.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnPress), b);
}

}  // namespace kolm::platform::gtk
