#include "local/hub/hub_http.h"

#include <atomic>

#include "base/text.h"
#include "local/hub/curl_call.h"

namespace kolm::local {
namespace {

std::atomic<long long> session_timeout_ms{180000};
std::atomic<long long> upload_timeout_ms{120000};

// Prepares a session request as every hub call makes it.
Status Prepare(CurlCall& call, std::string_view address, std::string_view cookie,
               std::string_view method, std::string_view path, const std::string* body) {
  if (Status st = call.SetURL(JoinHubURL(address, path)); !st.ok()) return st;
  call.SetMethod(method, body);
  // "Cookie;" is libcurl's way to send the header even with an empty value.
  call.AddHeader(cookie.empty() ? "Cookie;" : "Cookie: " + std::string(cookie));
  call.AddHeader(body ? "Content-Type: application/json" : "Content-Type:");
  call.SetTimeout(SessionTimeout());
  return Status::Ok();
}

}  // namespace

std::chrono::milliseconds SessionTimeout() {
  return std::chrono::milliseconds(session_timeout_ms.load());
}

std::chrono::milliseconds UploadTimeout() {
  return std::chrono::milliseconds(upload_timeout_ms.load());
}

void SetHubTimeoutsForTest(std::chrono::milliseconds session, std::chrono::milliseconds upload) {
  session_timeout_ms = session.count();
  upload_timeout_ms = upload.count();
}

std::string JoinHubURL(std::string_view address, std::string_view path) {
  std::string url(WithoutTrailingSlashes(address));
  url.append(path);
  return url;
}

Result<HubResponse> SessionDo(std::string_view address, std::string_view cookie,
                              std::string_view method, std::string_view path,
                              std::optional<std::string> body) {
  CurlCall call;
  if (Status st = Prepare(call, address, cookie, method, path, body ? &*body : nullptr); !st.ok())
    return st.error();
  HubResponse out;
  bool answered = call.Perform([&out](std::string_view chunk) {
    size_t room = kMaxHubAnswer - out.body.size();
    out.body.append(chunk.substr(0, room));
    // What lies beyond the cap is not read at all.
    return chunk.size() < room;
  });
  if (!answered) return Error(kHubUnreachable);
  out.status = call.status();
  return out;
}

Result<long> SessionStream(std::string_view address, std::string_view cookie,
                           std::string_view method, std::string_view path,
                           std::optional<std::string> body,
                           std::function<bool(std::string_view chunk)> on_data) {
  CurlCall call;
  if (Status st = Prepare(call, address, cookie, method, path, body ? &*body : nullptr); !st.ok())
    return st.error();
  if (!call.Perform(on_data)) return Error(kHubUnreachable);
  // A streamed answer that breaks off is not an answer: the reader would take its start for all.
  if (call.body_cut()) return Error(kHubUnreachable);
  return call.status();
}

}  // namespace kolm::local
