// libcurl's functions as the desktop program calls them: the library (with Kerberos, LDAP,
// GnuTLS and more behind it) is mapped at the first call instead of at every start. A program
// that links this file does not link libcurl; the functions are those the program uses.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <tuple>

namespace {

// Each function's type comes from the header of the libcurl being built against: releases
// change a prototype now and then (a pointer that became const), and a hand copy would then
// no longer compile or, worse, call with the wrong type.
struct Curl {
  bool loaded = false;
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_name) mime_name;
  decltype(&curl_mime_filename) mime_filename;
  decltype(&curl_mime_type) mime_type;
  decltype(&curl_mime_data) mime_data;
  decltype(&curl_mime_data_cb) mime_data_cb;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_strerror) url_strerror;
};

// The type of parameter I of libcurl's F, so that the definitions below follow the header too.
template <class F, std::size_t I>
struct ParamOf;
template <class R, class... A, std::size_t I>
struct ParamOf<R (*)(A...), I> {
  using type = std::tuple_element_t<I, std::tuple<A...>>;
};
template <class R, class... A, std::size_t I>
struct ParamOf<R (*)(A..., ...), I> {
  using type = std::tuple_element_t<I, std::tuple<A...>>;
};
template <auto F, std::size_t I>
using Param = typename ParamOf<decltype(F), I>::type;

// Stores the symbol's address in the field with the field's own function type, from which F is
// deduced. A missing symbol gives null and false, which ends the chain of lookups in LoadCurl.
template <class F>
bool Find(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

Curl LoadCurl() {
  Curl c{};
  // The handle is kept for good: libcurl is never unloaded.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return c;
  c.loaded =
      Find(lib, "curl_global_init", &c.global_init) && Find(lib, "curl_easy_init", &c.easy_init) &&
      Find(lib, "curl_easy_cleanup", &c.easy_cleanup) &&
      Find(lib, "curl_easy_perform", &c.easy_perform) &&
      Find(lib, "curl_easy_setopt", &c.easy_setopt) &&
      Find(lib, "curl_easy_getinfo", &c.easy_getinfo) &&
      Find(lib, "curl_easy_strerror", &c.easy_strerror) &&
      Find(lib, "curl_easy_escape", &c.easy_escape) && Find(lib, "curl_free", &c.free) &&
      Find(lib, "curl_slist_append", &c.slist_append) &&
      Find(lib, "curl_slist_free_all", &c.slist_free_all) &&
      Find(lib, "curl_mime_init", &c.mime_init) && Find(lib, "curl_mime_free", &c.mime_free) &&
      Find(lib, "curl_mime_addpart", &c.mime_addpart) &&
      Find(lib, "curl_mime_name", &c.mime_name) &&
      Find(lib, "curl_mime_filename", &c.mime_filename) &&
      Find(lib, "curl_mime_type", &c.mime_type) && Find(lib, "curl_mime_data", &c.mime_data) &&
      Find(lib, "curl_mime_data_cb", &c.mime_data_cb) && Find(lib, "curl_url", &c.url) &&
      Find(lib, "curl_url_cleanup", &c.url_cleanup) && Find(lib, "curl_url_get", &c.url_get) &&
      Find(lib, "curl_url_set", &c.url_set) && Find(lib, "curl_url_strerror", &c.url_strerror);
  return c;
}

// Without the library every call fails as libcurl fails without memory: no handle, an error
// code, the text kMissing.
const Curl& C() {
  // The static is initialised once, by whichever thread calls first, while others wait. A failed
  // load is kept as well: installing the library later has no effect until the program restarts.
  static const Curl curl = LoadCurl();
  return curl;
}

constexpr char kMissing[] = "die Bibliothek libcurl fehlt";

}  // namespace

extern "C" {

CURLcode curl_global_init(Param<curl_global_init, 0> flags) {
  return C().loaded ? C().global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() {
  return C().loaded ? C().easy_init() : nullptr;
}
void curl_easy_cleanup(Param<curl_easy_cleanup, 0> h) {
  if (h) C().easy_cleanup(h);
}
CURLcode curl_easy_perform(Param<curl_easy_perform, 0> h) {
  return C().loaded ? C().easy_perform(h) : CURLE_FAILED_INIT;
}

// The one argument's type follows from the option's number range, as in libcurl itself.
// (The name in parentheses: the header also defines both as macros of three arguments.)
CURLcode(curl_easy_setopt)(Param<curl_easy_setopt, 0> h, Param<curl_easy_setopt, 1> option, ...) {
  if (!C().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = C().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = C().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = C().easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = C().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = C().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}
CURLcode(curl_easy_getinfo)(Param<curl_easy_getinfo, 0> h, Param<curl_easy_getinfo, 1> info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return C().loaded ? C().easy_getinfo(h, info, out) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(Param<curl_easy_strerror, 0> code) {
  return C().loaded ? C().easy_strerror(code) : kMissing;
}
char* curl_easy_escape(Param<curl_easy_escape, 0> h, Param<curl_easy_escape, 1> s,
                       Param<curl_easy_escape, 2> n) {
  return C().loaded ? C().easy_escape(h, s, n) : nullptr;
}
void curl_free(Param<curl_free, 0> p) {
  if (p) C().free(p);
}
curl_slist* curl_slist_append(Param<curl_slist_append, 0> list, Param<curl_slist_append, 1> s) {
  return C().loaded ? C().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(Param<curl_slist_free_all, 0> list) {
  if (list) C().slist_free_all(list);
}
curl_mime* curl_mime_init(Param<curl_mime_init, 0> h) {
  return C().loaded ? C().mime_init(h) : nullptr;
}
void curl_mime_free(Param<curl_mime_free, 0> m) {
  if (m) C().mime_free(m);
}
curl_mimepart* curl_mime_addpart(Param<curl_mime_addpart, 0> m) {
  return C().loaded ? C().mime_addpart(m) : nullptr;
}
CURLcode curl_mime_name(Param<curl_mime_name, 0> p, Param<curl_mime_name, 1> name) {
  return C().loaded ? C().mime_name(p, name) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_filename(Param<curl_mime_filename, 0> p, Param<curl_mime_filename, 1> name) {
  return C().loaded ? C().mime_filename(p, name) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_type(Param<curl_mime_type, 0> p, Param<curl_mime_type, 1> type) {
  return C().loaded ? C().mime_type(p, type) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_data(Param<curl_mime_data, 0> p, Param<curl_mime_data, 1> data,
                        Param<curl_mime_data, 2> size) {
  return C().loaded ? C().mime_data(p, data, size) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_data_cb(Param<curl_mime_data_cb, 0> p, Param<curl_mime_data_cb, 1> size,
                           Param<curl_mime_data_cb, 2> read, Param<curl_mime_data_cb, 3> seek,
                           Param<curl_mime_data_cb, 4> free, Param<curl_mime_data_cb, 5> arg) {
  return C().loaded ? C().mime_data_cb(p, size, read, seek, free, arg) : CURLE_FAILED_INIT;
}
CURLU* curl_url() {
  return C().loaded ? C().url() : nullptr;
}
void curl_url_cleanup(Param<curl_url_cleanup, 0> u) {
  if (u) C().url_cleanup(u);
}
CURLUcode curl_url_get(Param<curl_url_get, 0> u, Param<curl_url_get, 1> what,
                       Param<curl_url_get, 2> part, Param<curl_url_get, 3> flags) {
  return C().loaded ? C().url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
CURLUcode curl_url_set(Param<curl_url_set, 0> u, Param<curl_url_set, 1> what,
                       Param<curl_url_set, 2> part, Param<curl_url_set, 3> flags) {
  return C().loaded ? C().url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
const char* curl_url_strerror(Param<curl_url_strerror, 0> code) {
  return C().loaded ? C().url_strerror(code) : kMissing;
}

}  // extern "C"
