// System notifications through libnotify. Every call may wait on the session bus, so the shell
// makes them from background threads.
#include <libnotify/notify.h>

#include <mutex>

#include "platform/gtk/parts_gtk.h"

namespace kolm::platform::gtk {
namespace {

std::mutex init_mu;  // notify_init is not meant to race with itself

}  // namespace

Status NotificationsSetUp() {
  {
    std::lock_guard<std::mutex> lock(init_mu);
    if (!notify_is_initted() && !notify_init("KOLM AI"))
      return Error("libnotify ließ sich nicht starten");
  }
  auto up = NotificationServerReachable();
  if (!up.ok()) return up.error();
  return Status::Ok();
}

// A reachable server counts as permission: the notification protocol has no way to
// refuse, and a server that drops messages cannot be told apart.
Result<bool> NotificationServerReachable() {
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *params = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &params))
    return Error("kein Benachrichtigungsdienst auf dem Sitzungsbus");
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(params);
  return true;
}

Status SendNotification(const std::string& id, const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("io.kolm.Desktop"));
  notify_notification_set_hint(n, "x-kolm-id", g_variant_new_string(id.c_str()));
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (ok) return Status::Ok();
  std::string message = err ? err->message : "der Systemhinweis wurde nicht angenommen";
  if (err) g_error_free(err);
  return Error(message);
}

}  // namespace kolm::platform::gtk
