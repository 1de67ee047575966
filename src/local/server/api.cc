#include "local/server/api.h"

namespace kolm::local {

Result<Json> ReadJSON(const ApiRequest& req) {
  if (req.cut) return Error("die Anfrage ist zu groß", ErrorCode::kInvalidInput);
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Error("ungültiges JSON", ErrorCode::kInvalidInput);
  if (!j.is_object()) return Error("ein Objekt wird erwartet", ErrorCode::kInvalidInput);
  return j;
}

ApiResponse ErrorJSON(int status, const std::string& message) {
  return WriteJSON(status, Json{{"error", message}});
}

ApiResponse ErrorAnswer(const Error& e) {
  switch (e.code()) {
    case ErrorCode::kUnavailable:
      return ErrorJSON(503, e.message());
    case ErrorCode::kInvalidInput:
    case ErrorCode::kInternal:
    case ErrorCode::kTimedOut:
      break;
  }
  return ErrorJSON(400, e.message());
}

}  // namespace kolm::local
