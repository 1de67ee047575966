// Bringing windows to the front and sizing them for the screen, the same way on X11 and on
// Wayland, where a client can neither place nor raise its windows itself.
#include <gdk/gdkwayland.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

// The token noted last and when; main thread only.
std::string pending_token;
gint64 pending_at = 0;

// The noted token, once, while it can still be valid: compositors let tokens expire after a few
// seconds.
std::string TakeActivationToken() {
  std::string token = std::move(pending_token);
  pending_token.clear();
  if (g_get_monotonic_time() - pending_at > 20 * G_TIME_SPAN_SECOND) return "";
  return token;
}

// The time an X11 startup id carries ("…_TIME1234"), as the launcher's event time.
guint32 StartupTime(const std::string& token) {
  size_t at = token.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  char* end = nullptr;
  unsigned long t = std::strtoul(token.c_str() + at + 5, &end, 10);
  return end && *end == '\0' ? static_cast<guint32>(t) : GDK_CURRENT_TIME;
}

}  // namespace

bool OnWayland(GdkDisplay* display) {
  return display && GDK_IS_WAYLAND_DISPLAY(display);
}

void NoteActivationToken(const std::string& token) {
  pending_token = token;
  pending_at = g_get_monotonic_time();
}

const char* PresentWindow(GtkWindow* window) {
  std::string token = TakeActivationToken();
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const char* how = gtk_widget_get_mapped(widget) ? "raised" : "shown";
  guint32 time = GDK_CURRENT_TIME;
  if (OnWayland(display)) {
    // A compositor without xdg_activation_v1 (weston) ignores every request to raise or focus;
    // a window mapped anew is stacked on top and focused, as a new window is.
    if (gtk_widget_get_mapped(widget) && !gtk_window_is_active(window) &&
        !gdk_wayland_display_query_registry(display, "xdg_activation_v1")) {
      gtk_widget_hide(widget);
      gtk_widget_show(widget);
      how = "remapped";
    }
    // The hand-off's token activates the window; without one GTK asks the compositor for a new
    // token for the last input event, which a stale one from an earlier hand-off would spoil.
    gdk_wayland_display_set_startup_notification_id(display,
                                                    token.empty() ? nullptr : token.c_str());
  } else if (!token.empty()) {
    // Also ends the launcher's startup notification, the window being mapped.
    gtk_window_set_startup_id(window, token.c_str());
    time = StartupTime(token);
  }
  gtk_window_present_with_time(window, time);
  return how;
}

WindowSize StartWorkArea(GdkDisplay* display) {
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

}  // namespace kolm::platform::gtk
