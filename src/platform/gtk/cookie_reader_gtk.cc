// Reading the hub's cookies from the web views' cookie store for background tasks: the store
// answers on the main thread, so a caller waits (at most 8 seconds) for the answer to come back.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/gtk/web_context_gtk.h"
#include "platform/linux/cookie_jar.h"
#include "platform/linux/pending_requests.h"

extern "C" void KolmCookies(int32_t number, const char* host, int secure);
extern "C" void kolmOnEvalResult(int32_t number, const char* text);

namespace kolm::platform {
namespace {

constexpr auto kCookieLimit = std::chrono::seconds(8);

PendingRequests& Table() {
  static auto* table = new PendingRequests();  // outlives every late answer
  return *table;
}

struct CookieQuery {
  int32_t number;
  std::string host;
  bool secure;
};

void OnAllCookies(GObject* source, GAsyncResult* result, gpointer data) {
  auto* q = static_cast<CookieQuery*>(data);
  GList* cookies =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  std::string header;
  for (GList* l = cookies; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    const char* domain = soup_cookie_get_domain(c);
    if (!CookieDomainMatches(q->host, domain ? domain : "")) continue;
    // As the web view itself would: a Secure cookie never over http, an expired one never; a
    // session cookie (no expiry) is sent.
    if (soup_cookie_get_secure(c) && !q->secure) continue;
    if (GDateTime* expires = soup_cookie_get_expires(c)) {
      GDateTime* now = g_date_time_new_now_utc();
      bool expired = g_date_time_compare(expires, now) <= 0;
      g_date_time_unref(now);
      if (expired) continue;
    }
    if (!header.empty()) header += "; ";
    const char* name = soup_cookie_get_name(c);
    const char* value = soup_cookie_get_value(c);
    header.append(name ? name : "").append("=").append(value ? value : "");
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  kolmOnEvalResult(q->number, header.c_str());
  delete q;
}

gboolean ReadOnMain(gpointer data) {
  auto* q = static_cast<CookieQuery*>(data);
  // All web views share one store; without any there are no cookies to read.
  WebKitWebsiteDataManager* dm = SharedDataManagerIfMade();
  if (!dm) {
    kolmOnEvalResult(q->number, "");
    delete q;
    return G_SOURCE_REMOVE;
  }
  webkit_cookie_manager_get_all_cookies(webkit_website_data_manager_get_cookie_manager(dm), nullptr,
                                        OnAllCookies, q);
  return G_SOURCE_REMOVE;
}

}  // namespace

// The blocking call; from background threads only, never from the main thread.
Result<std::string> Cookies(const std::string& host, bool secure) {
  return Table().Call(
      std::chrono::duration_cast<std::chrono::milliseconds>(kCookieLimit),
      [&host, secure](int32_t number) {
        std::string copy = host;
        KolmCookies(number, copy.c_str(), secure ? 1 : 0);
      },
      "die Anmeldung hat nicht geantwortet");
}

}  // namespace kolm::platform

// Native half: copies the host and queues the reading on the main thread; returns at once.
extern "C" void KolmCookies(int32_t number, const char* host, int secure) {
  auto* q = new kolm::platform::CookieQuery{number, host ? host : "", secure != 0};
  g_main_context_invoke(nullptr, kolm::platform::ReadOnMain, q);
}

// The store's answer, on the main thread; dropped when the caller has stopped waiting.
extern "C" void kolmOnEvalResult(int32_t number, const char* text) {
  kolm::platform::Table().Deliver(number, text ? text : "");
}

// Looked up by the program after loading this module: the cookie header for host, empty when
// there is none or the store did not answer in time.
extern "C" __attribute__((visibility("default"))) void kolm_window_cookies(const char* host,
                                                                           int secure,
                                                                           std::string* out) {
  auto r = kolm::platform::Cookies(host ? host : "", secure != 0);
  *out = r.ok() ? r.value() : std::string();
}
