/*
 * Turns the recorded requests to /api/upload into upload records, in the order RequestsTo yields
 * them, leaving a field at its default when its part is absent.
 */
#include "test_hub.h"

namespace kolm::testing {

std::vector<HubUpload> TestHub::Uploads() const {
  std::vector<HubUpload> out;
  for (const auto& r : RequestsTo("/api/upload")) {
    HubUpload u;
    u.cookie = r.Header("Cookie");
    if (const HubPart* p = r.Part("spaceId")) u.space_id = p->content;
    if (const HubPart* p = r.Part("file")) {
      u.filename = p->filename;
      u.content_type = p->content_type;
      u.content = p->content;
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace kolm::testing
