#include "local/server/api.h"

namespace kolm::local {

Result<Json> ReadJSON(const ApiRequest& req) {
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Error("ungültiges JSON");
  return j;
}

ApiResponse ErrorJSON(int status, const std::string& message) {
  return WriteJSON(status, Json{{"error", message}});
}

}  // namespace kolm::local
