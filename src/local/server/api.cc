/*
 * Turns request bodies into JSON objects, and statuses and errors into the JSON the pages read. A
 * failure from ReadJSON carries kInvalidInput, so ErrorAnswer makes it a 400.
 */
#include "local/server/api.h"

namespace kolm::local {

Result<Json> ReadJSON(const ApiRequest& req) {
  // Checked first: a cut body is not there, and parsing it would report bad JSON instead of the
  // size.
  if (req.cut) return Error("die Anfrage ist zu groß", ErrorCode::kInvalidInput);
  // With false, the parser throws nothing; malformed or empty text yields a discarded value.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Error("ungültiges JSON", ErrorCode::kInvalidInput);
  if (!j.is_object()) return Error("ein Objekt wird erwartet", ErrorCode::kInvalidInput);
  return j;
}

void PutStatus(OrderedJson& j, StatusKind kind, const std::string& detail, const char* idle_label) {
  switch (kind) {
    case StatusKind::kOk:
      j["state"] = "ok";
      j["label"] = kStatusOk;
      j["detail"] = detail;
      return;
    case StatusKind::kFailed:
      j["state"] = "failed";
      j["label"] = kStatusFailed;
      j["detail"] = detail;
      return;
    case StatusKind::kIdle:
      j["state"] = "idle";
      j["label"] = idle_label;
      // Written even when empty, so that all three kinds set the same members.
      j["detail"] = "";
      return;
  }
}

ApiResponse ErrorJSON(int status, const std::string& message) {
  return WriteJSON(status, Json{{"error", message}});
}

ApiResponse ErrorAnswer(const Error& e) {
  switch (e.code()) {
    case ErrorCode::kUnavailable:
      return ErrorJSON(503, e.message());
    case ErrorCode::kNotSaved:
      return ErrorJSON(500, e.message());
    case ErrorCode::kInvalidInput:
    case ErrorCode::kInternal:
    case ErrorCode::kTimedOut:
      break;
  }
  return ErrorJSON(400, e.message());
}

}  // namespace kolm::local
