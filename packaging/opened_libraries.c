/* Links the libraries kolm-desktop opens by name at their first use and calls what it calls
 * first, so that dpkg-shlibdeps names their packages (and versions) on the release built on. */
#include <cups/cups.h>
#include <curl/curl.h>
#include <gio/gio.h>

int main(void) {
  void* volatile used[] = {(void*)curl_url_strerror, (void*)cupsGetDests2,
                           (void*)g_app_info_launch_default_for_uri};
  return used[0] == 0;
}
