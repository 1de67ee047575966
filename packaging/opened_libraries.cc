// Links the libraries kolm-desktop opens by name at their first use and calls what it calls
// first, so that dpkg-shlibdeps names their packages (and versions) on the release built on.
#include <cups/cups.h>
#include <curl/curl.h>
#include <gio/gio.h>

int main(int argc, char**) {
  // Never taken: the calls only have to be there.
  if (argc > 1000) {
    cups_dest_t* dests = nullptr;
    curl_url_strerror(CURLUE_OK);
    cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    g_app_info_launch_default_for_uri("", nullptr, nullptr);
  }
  return 0;
}
