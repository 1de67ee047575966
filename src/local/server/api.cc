#include "local/server/api.h"

namespace kolm::local {

Result<Json> ReadJSON(const ApiRequest& req) {
  if (req.cut) return Error("die Anfrage ist zu groß");
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Error("ungültiges JSON");
  if (!j.is_object()) return Error("ein Objekt wird erwartet");
  return j;
}

ApiResponse ErrorJSON(int status, const std::string& message) {
  return WriteJSON(status, Json{{"error", message}});
}

}  // namespace kolm::local
