/*
 * Runs an HTTP exchange on a libcurl easy handle and keeps its outcome. The URL, method, headers
 * and time-out are set first; Perform then hands over the collected header list and blocks while
 * OnBody passes body bytes to the caller's function and OnHeader picks up status lines. The
 * status, its text and body_cut are meant to be read after that. Without a handle the setters skip
 * libcurl's options and Perform returns false.
 */
#include "local/hub/curl_call.h"

#include <sys/socket.h>

#include <mutex>

#include "base/text.h"

namespace kolm::local {
namespace {

// curl_global_init is not safe to race with other threads' first handles.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl opens its sockets without close-on-exec; a hub stream may stay open for minutes.
curl_socket_t OpenCloseOnExec(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

CurlCall::CurlCall() {
  InitCurlOnce();
  curl_ = curl_easy_init();
  if (!curl_) return;
  // Without this, libcurl may use signals for time-outs in name lookups, which is unsafe with
  // several threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExec);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlCall::OnBody);
  // The handle stores this object's address for its callbacks, so a CurlCall must stay where it
  // was built.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlCall::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  // libcurl would add these; the hub gets only the headers we name.
  AddHeader("Accept:");
  AddHeader("Expect:");
}

CurlCall::~CurlCall() {
  // The handle goes first because it still refers to the mime and the header list.
  if (curl_) curl_easy_cleanup(curl_);
  if (mime_) curl_mime_free(mime_);
  if (headers_) curl_slist_free_all(headers_);
}

Status CurlCall::SetURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // An address without a scheme is accepted and completed, so the full text is read back below for
  // the transfer.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  char* full = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  // libcurl copies this string, so full can be freed right after.
  if (curl_) curl_easy_setopt(curl_, CURLOPT_URL, full);
  curl_free(full);
  return Status::Ok();
}

void CurlCall::AddHeader(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
}

void CurlCall::SetMethod(std::string_view method, const std::string* body) {
  method_ = std::string(method);
  if (!curl_) return;
  // Without a body, methods that carry one still say so with a zero length.
  static const std::string kEmpty;
  // libcurl keeps only a pointer to the body, hence a static empty string and not a local one.
  if (!body && (method_ == "POST" || method_ == "PUT" || method_ == "PATCH")) body = &kEmpty;
  if (body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method_ == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  }
  // Setting a body turns the request into a POST, so a PUT needs its own name put back here.
  if (method_ != "GET" || body) curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method_.c_str());
}

void CurlCall::SetMime(curl_mime* mime) {
  if (mime_) curl_mime_free(mime_);
  mime_ = mime;
  if (curl_) curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime_);
}

void CurlCall::SetTimeout(std::chrono::milliseconds t) {
  if (curl_) curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(t.count()));
}

bool CurlCall::Perform(const std::function<bool(std::string_view)>& on_data) {
  if (!curl_) return false;
  on_data_ = &on_data;
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  CURLcode rc = curl_easy_perform(curl_);
  on_data_ = nullptr;
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  status_ = code;
  // If status 200 arrives and the time-out then strikes, Perform returns true and body_cut_ is
  // set. A stop asked for by on_data also makes rc an error, which stopped_ tells apart.
  body_cut_ = code > 0 && rc != CURLE_OK && !stopped_;
  return code > 0;
}

size_t CurlCall::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* c = static_cast<CurlCall*>(self);
  size_t len = size * n;
  if (!c->on_data_ || !*c->on_data_) return len;
  if ((*c->on_data_)(std::string_view(data, len))) return len;
  c->stopped_ = true;
  // Taking fewer bytes than offered makes libcurl end the transfer.
  return 0;
}

size_t CurlCall::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* c = static_cast<CurlCall*>(self);
  std::string_view line(data, size * n);
  // Each answer (a 100 Continue first, say) starts with its own status line.
  if (StartsWith(line, "HTTP/")) {
    // "HTTP/1.1 413 Payload Too Large" leaves "413 Payload Too Large"; a later status line
    // overwrites an earlier one.
    size_t sp = line.find(' ');
    c->status_text_ = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
  }
  return size * n;
}

}  // namespace kolm::local
