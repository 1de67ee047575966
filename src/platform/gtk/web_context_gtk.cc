#include "platform/gtk/web_context_gtk.h"

#include <string>

namespace kolm::platform {
namespace {

WebKitWebsiteDataManager* data_manager = nullptr;
WebKitWebContext* web_context = nullptr;

std::string UnderKolm(const gchar* base) {
  gchar* path = g_build_filename(base, "Kolm", "webkit", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace

WebKitWebContext* SharedWebContext() {
  if (web_context) return web_context;
  std::string data_dir = UnderKolm(g_get_user_data_dir());
  std::string cache_dir = UnderKolm(g_get_user_cache_dir());
  data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  // Without a file the cookie store lives in memory only, and every start would sign out.
  std::string cookies = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return web_context;
}

WebKitWebsiteDataManager* SharedDataManagerIfMade() {
  return data_manager;
}

}  // namespace kolm::platform
