// Panel windows: one per key, each with its own web view on the shared web context, so cookies
// and storage are shared. A closed panel is destroyed; the next Show builds it anew.
#include "platform/gtk/parts_gtk.h"
#include "platform/gtk/web_context_gtk.h"

namespace kolm::platform::gtk {
namespace {

// Where the compositor places windows itself (Wayland) the panel opens where it puts it.
void Place(GtkWindow* window, const PanelParams& params) {
  if (!params.anchor_bottom) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (OnWayland(display)) return;
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x + (area.width - params.width) / 2,
                  area.y + area.height - params.height - 24);
}

// The composer page's card floats inside a margin with rounded corners and a shadow, all of
// which need a see-through window.
void FillWindowWithCard(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      ".card { inset: 0 !important; border-radius: 0 !important; box-shadow: none !important; "
      "border: 0 !important; }",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

}  // namespace

void Panels::Show(const PanelParams& params) {
  std::string key = params.key.empty() ? "panel" : params.key;
  if (auto it = open_.find(key); it != open_.end()) {
    if (!params.url.empty()) webkit_web_view_load_uri(it->second.view, params.url.c_str());
    Trace("panel " + key + " " + PresentWindow(GTK_WINDOW(it->second.window)));
    gtk_widget_grab_focus(GTK_WIDGET(it->second.view));
    return;
  }
  bool composer = key == "composer";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, params.title.empty() ? "KOLM AI" : params.title.c_str());
  gtk_window_set_default_size(w, params.width, params.height);
  gtk_window_set_role(w, key.c_str());
  WebKitWebView* view = NewWebView(key.c_str(), nullptr);
  if (composer) {
    // Borderless and see-through, so the page's own rounded shape shows. Without a compositor
    // the transparent pixels show black; and when the page is drawn in software, WebKitGTK 2.54
    // shows a view whose background is not opaque only where its last update drew (the card
    // vanishes, the chips stay). In both cases the card fills an opaque window, square.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    bool hardware =
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
        WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    bool see_through = rgba && gdk_screen_is_composited(screen) && hardware;
    Trace(std::string("composer ") + (see_through ? "see-through" : "opaque"));
    if (see_through) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else {
      FillWindowWithCard(view);
    }
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
  } else if (params.floating) {
    gtk_window_set_keep_above(w, TRUE);
  }
  if (params.width > 800) gtk_widget_set_size_request(window, 860, 560);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (!params.url.empty()) webkit_web_view_load_uri(view, params.url.c_str());
  open_[key] = Panel{window, view};

  struct Entry {
    Panels* panels;
    std::string key;
  };
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget* destroyed, gpointer data) {
        auto* e = static_cast<Entry*>(data);
        auto it = e->panels->open_.find(e->key);
        if (it != e->panels->open_.end() && it->second.window == destroyed)
          e->panels->open_.erase(it);
      }),
      new Entry{this, key}, [](gpointer d, GClosure*) { delete static_cast<Entry*>(d); },
      GConnectFlags(0));
  Place(w, params);
  gtk_widget_show_all(window);
  PresentWindow(w);
  Trace("panel " + key + " new");
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void Panels::Close(const std::string& key) {
  auto it = open_.find(key.empty() ? "panel" : key);
  if (it != open_.end()) gtk_window_close(GTK_WINDOW(it->second.window));
}

void Panels::CloseAll() {
  std::map<std::string, Panel> all;
  all.swap(open_);
  for (auto& [key, p] : all) gtk_widget_destroy(p.window);
}

}  // namespace kolm::platform::gtk
