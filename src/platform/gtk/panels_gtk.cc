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
    // Borderless and see-through, so the page's own rounded shape shows; without a compositor
    // the transparent pixels show black.
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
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
