// libcurl's functions as the desktop program calls them: the library (with Kerberos, LDAP,
// GnuTLS and more behind it) is mapped at the first call instead of at every start. A program
// that links this file does not link libcurl; the functions are those the program uses.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// Holds one pointer per libcurl function that the wrappers below forward to. The pointers may be
// called only while loaded is true. dlsym checks no types, so each signature has to agree with
// curl.h by hand; a new function needs a field here, a lookup in LoadCurl and a wrapper.
struct Curl {
  bool loaded = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_data_cb)(curl_mimepart*, curl_off_t, curl_read_callback, curl_seek_callback,
                           curl_free_callback, void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
};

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
  // The chain stops at the first symbol the library lacks, so one absent function turns the whole
  // library off. Pointers found before that stay set, which is why the wrappers test loaded and
  // not the single pointer.
  c.loaded = Find(lib, "curl_global_init", &c.global_init) &&
             Find(lib, "curl_easy_init", &c.easy_init) &&
             Find(lib, "curl_easy_cleanup", &c.easy_cleanup) &&
             Find(lib, "curl_easy_perform", &c.easy_perform) &&
             Find(lib, "curl_easy_setopt", &c.easy_setopt) &&
             Find(lib, "curl_easy_getinfo", &c.easy_getinfo) &&
             Find(lib, "curl_easy_strerror", &c.easy_strerror) &&
             Find(lib, "curl_easy_escape", &c.easy_escape) && Find(lib, "curl_free", &c.free) &&
             Find(lib, "curl_slist_append", &c.slist_append) &&
             Find(lib, "curl_slist_free_all", &c.slist_free_all) &&
             Find(lib, "curl_mime_init", &c.mime_init) &&
             Find(lib, "curl_mime_free", &c.mime_free) &&
             Find(lib, "curl_mime_addpart", &c.mime_addpart) &&
             Find(lib, "curl_mime_name", &c.mime_name) &&
             Find(lib, "curl_mime_filename", &c.mime_filename) &&
             Find(lib, "curl_mime_type", &c.mime_type) &&
             Find(lib, "curl_mime_data", &c.mime_data) &&
             Find(lib, "curl_mime_data_cb", &c.mime_data_cb) && Find(lib, "curl_url", &c.url) &&
             Find(lib, "curl_url_cleanup", &c.url_cleanup) &&
             Find(lib, "curl_url_get", &c.url_get) && Find(lib, "curl_url_set", &c.url_set) &&
             Find(lib, "curl_url_strerror", &c.url_strerror);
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

CURLcode curl_global_init(long flags) {
  return C().loaded ? C().global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() {
  return C().loaded ? C().easy_init() : nullptr;
}
void curl_easy_cleanup(CURL* h) {
  // A handle that is not null came from the loaded library, since curl_easy_init gives null
  // without it, so no test of loaded is needed. The other cleanup and free wrappers rest on the
  // same rule.
  if (h) C().easy_cleanup(h);
}
CURLcode curl_easy_perform(CURL* h) {
  return C().loaded ? C().easy_perform(h) : CURLE_FAILED_INIT;
}

// The one argument's type follows from the option's number range, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!C().loaded) return CURLE_FAILED_INIT;
  // A variable argument list cannot be handed on to another variadic function, so the single
  // argument is read with its type and passed anew.
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  // The ranges start at 0 for long, 10000 for data pointers, 20000 for functions, 30000 for
  // curl_off_t and 40000 for blobs. CURLOPT_URL, 10002, is not below 10000 but below 20000, so it
  // is read as void*. The tests must stay in ascending order.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = C().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = C().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = C().easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits wide even where long has 32, so reading it as long could cut the
    // value.
    r = C().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = C().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  // The argument is a pointer to the place for the result, whatever its type, so void* fits.
  // Without the library nothing is written there.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return C().loaded ? C().easy_getinfo(h, info, out) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  return C().loaded ? C().easy_strerror(code) : kMissing;
}
char* curl_easy_escape(CURL* h, const char* s, int n) {
  return C().loaded ? C().easy_escape(h, s, n) : nullptr;
}
void curl_free(void* p) {
  if (p) C().free(p);
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return C().loaded ? C().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (list) C().slist_free_all(list);
}
curl_mime* curl_mime_init(CURL* h) {
  return C().loaded ? C().mime_init(h) : nullptr;
}
void curl_mime_free(curl_mime* m) {
  if (m) C().mime_free(m);
}
curl_mimepart* curl_mime_addpart(curl_mime* m) {
  return C().loaded ? C().mime_addpart(m) : nullptr;
}
CURLcode curl_mime_name(curl_mimepart* p, const char* name) {
  return C().loaded ? C().mime_name(p, name) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_filename(curl_mimepart* p, const char* name) {
  return C().loaded ? C().mime_filename(p, name) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_type(curl_mimepart* p, const char* type) {
  return C().loaded ? C().mime_type(p, type) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_data(curl_mimepart* p, const char* data, size_t size) {
  return C().loaded ? C().mime_data(p, data, size) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_data_cb(curl_mimepart* p, curl_off_t size, curl_read_callback read,
                           curl_seek_callback seek, curl_free_callback free, void* arg) {
  // Without the library the free callback is not run, so arg stays with the caller.
  return C().loaded ? C().mime_data_cb(p, size, read, seek, free, arg) : CURLE_FAILED_INIT;
}
CURLU* curl_url() {
  return C().loaded ? C().url() : nullptr;
}
void curl_url_cleanup(CURLU* u) {
  if (u) C().url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  // The URL functions have their own error type, so CURLE_FAILED_INIT does not fit here. Without
  // the library *part is left as it was.
  return C().loaded ? C().url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return C().loaded ? C().url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
const char* curl_url_strerror(CURLUcode code) {
  return C().loaded ? C().url_strerror(code) : kMissing;
}

}  // extern "C"
