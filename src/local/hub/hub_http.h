// One request to the hub with the session cookie: exact headers, the overall time-out, a cap on
// the body read and certificate verification against the system's store. Every hub call goes
// through here; each call has its own libcurl handle, so threads never share one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::local {

struct HubResponse {
  long status = 0;
  std::string body;  // at most kMaxHubAnswer bytes
};

constexpr size_t kMaxHubAnswer = 2 << 20;
constexpr char kHubUnreachable[] = "Die Instanz ist nicht erreichbar.";

// The whole exchange of one session request (connect, send, headers, body), and of one upload.
// Tests shorten them; otherwise 180 and 120 seconds.
std::chrono::milliseconds SessionTimeout();
std::chrono::milliseconds UploadTimeout();
void SetHubTimeoutsForTest(std::chrono::milliseconds session, std::chrono::milliseconds upload);

// address without its trailing "/" followed by path (which starts with "/").
std::string JoinHubURL(std::string_view address, std::string_view path);

// Sends method to address + path with Cookie set to cookie (even when empty) and, when a body is
// given, Content-Type application/json. Every status comes back as a response; only a request
// that gets no answer at all fails (with kHubUnreachable). A body cut by a read error is
// returned as far as it came.
Result<HubResponse> SessionDo(std::string_view address, std::string_view cookie,
                              std::string_view method, std::string_view path,
                              std::optional<std::string> body);

// As SessionDo, but hands the body to on_data as it arrives and keeps none of it; on_data returns
// false to stop reading, which is no error. The result is the status code; a body that breaks
// off fails as unreachable.
Result<long> SessionStream(std::string_view address, std::string_view cookie,
                           std::string_view method, std::string_view path,
                           std::optional<std::string> body,
                           std::function<bool(std::string_view chunk)> on_data);

}  // namespace kolm::local
