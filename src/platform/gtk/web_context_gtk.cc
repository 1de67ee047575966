/*
 * Creates the web context, its data manager and the web settings on first use and hands the same
 * objects to every view made by NewWebView, so views share cookies, storage and rendering policy.
 * The context keeps site data and cache in separate directories of the user. The settings fix once
 * whether WebKit renders with the GPU, from an environment override or else from signs of software
 * rendering. The three pointers are plain globals without a lock, so calls belong on the main
 * thread.
 */
#include "platform/gtk/web_context_gtk.h"

#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gtk/parts_gtk.h"

namespace kolm::platform {
namespace {

WebKitWebsiteDataManager* data_manager = nullptr;
WebKitWebContext* web_context = nullptr;
WebKitSettings* web_settings = nullptr;

std::string UnderKolm(const gchar* base) {
  gchar* path = g_build_filename(base, "Kolm", "webkit", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

bool HasRenderNode() {
  glob_t g{};
  // glob reports no match as a nonzero result. The zeroed struct lets globfree run in that case
  // too.
  bool found = glob("/dev/dri/renderD*", GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

// Unset, empty, "0" and "false" count as off. Case matters, so "False" counts as on.
bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

bool MesaToldSoftware() {
  if (Set("LIBGL_ALWAYS_SOFTWARE")) return true;
  const char* driver = std::getenv("GALLIUM_DRIVER");
  std::string d = driver ? driver : "";
  return d == "llvmpipe" || d == "softpipe" || d == "swrast";
}

// The policy and why, for the trace.
WebKitHardwareAccelerationPolicy ChoosePolicy(const char** why) {
  const char* env = std::getenv("KOLM_WEBKIT_HW_ACCEL");
  std::string forced = env ? env : "";
  *why = "KOLM_WEBKIT_HW_ACCEL";
  // A forced value wins over all detection and keeps the variable's name as the reason. Another
  // nonempty value is only reported, and the checks below then replace the reason.
  if (forced == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (forced == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (!forced.empty())
    std::fprintf(stderr, "KOLM_WEBKIT_HW_ACCEL=%s wird übergangen (erlaubt: never, always)\n",
                 forced.c_str());
  // One sign of missing hardware GL is enough for "never"; the display is asked only after the
  // environment and the device nodes gave none.
  if (MesaToldSoftware()) {
    *why = "software-gl";
  } else if (!HasRenderNode()) {
    *why = "no-render-node";
  } else if (XServerWithoutDri(gdk_display_get_default())) {
    *why = "x-without-dri";
  } else {
    *why = "hardware-gl";
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

const char* PolicyName(WebKitHardwareAccelerationPolicy p) {
  switch (p) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    default:
      return "on-demand";
  }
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
  // Has to happen before the first page loads, which is why the context is not returned without
  // it.
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return web_context;
}

// Null until SharedWebContext has run; asking here does not create anything.
WebKitWebsiteDataManager* SharedDataManagerIfMade() {
  return data_manager;
}

WebKitSettings* SharedWebSettings() {
  if (web_settings) return web_settings;
  const char* why = "";
  // Decided once per process: later changes to the environment have no effect, as the settings
  // object is kept.
  WebKitHardwareAccelerationPolicy policy = ChoosePolicy(&why);
  web_settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(web_settings, policy);
  gtk::Trace(std::string("rendering ") + PolicyName(policy) + " " + why);
  return web_settings;
}

WebKitWebView* NewWebView(const char* role, WebKitUserContentManager* content) {
  // Context and content manager can be given only at construction, hence g_object_new with two
  // property lists. With a null content the property is left out and the view gets a manager of
  // its own.
  auto* view = WEBKIT_WEB_VIEW(content ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                      SharedWebContext(), "settings",
                                                      SharedWebSettings(), "user-content-manager",
                                                      content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                      SharedWebContext(), "settings",
                                                      SharedWebSettings(), nullptr));
  // Read back from the view itself, so the trace shows what it really renders with.
  gtk::Trace(std::string("web-view ") + role + " " +
             PolicyName(webkit_settings_get_hardware_acceleration_policy(
                 webkit_web_view_get_settings(view))));
  return view;
}

}  // namespace kolm::platform
