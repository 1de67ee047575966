// The JSON envelope every route shares: bodies read up to 1 MiB, answers compact with a final
// line feed and never cached.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace kolm::local {

constexpr size_t kMaxBody = 1 << 20;

struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;  // at most kMaxBody bytes
  bool cut = false;  // the body was longer and is not there: no route may act on it
};

struct ApiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Decodes the body as a JSON object; an empty, cut or malformed body, or any other value, is
// an error.
Result<Json> ReadJSON(const ApiRequest& req);

// Decodes the body as an object and runs decode over its members; any failure is reported as
// the route's own message.
template <class F>
bool DecodeBody(const ApiRequest& req, F decode) {
  auto j = ReadJSON(req);
  if (!j.ok()) return false;
  try {
    FieldReader r(*j);
    decode(r);
    return true;
  } catch (const FieldError&) {
    return false;
  }
}

template <class J>
ApiResponse WriteJSON(int status, const J& value) {
  return ApiResponse{status, "application/json", DumpCompact(value) + "\n"};
}

// A request body that cannot be used, as most routes answer it; the settings of notifications
// and web menus answer the sentence form.
inline constexpr char kIncomplete[] = "die Angaben sind unvollständig";
inline constexpr char kIncompleteSentence[] = "Die Angaben sind unvollständig.";

// {"error": text}
ApiResponse ErrorJSON(int status, const std::string& message);

// The status of a connection, child or printer as the pages show it: "state", "label" and
// "detail".
inline constexpr char kStatusOk[] = "Status in Ordnung";
inline constexpr char kStatusFailed[] = "Status fehlgeschlagen";
enum class StatusKind { kOk, kFailed, kIdle };
// ok with what runs, failed with the error, or idle with the part's own idle label and no
// detail.
void PutStatus(OrderedJson& j, StatusKind kind, const std::string& detail,
               const char* idle_label);

// {"error": message} with the status of the error's kind:
//   kInvalidInput, kInternal, kTimedOut: 400. The pages read 400 as "this did not work, show
//     the text", for a bad request as for an operation that failed or ran out of time; every
//     failure a route passes on has always answered so.
//   kUnavailable: 503, a part of the application the route needs is not there or not ready.
// A route that answers another status (500 for a setting not saved, 502 for a failing shell
// hook) says so with ErrorJSON.
ApiResponse ErrorAnswer(const Error& e);

}  // namespace kolm::local
