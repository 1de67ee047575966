#include "local/hub/saved_hub.h"

#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

const RegisterSavedSection<HubSaved> kHubSection(FileSlot::kHub);

const Member<HubAuth> kHub[] = {
    {"endpoint", &HubAuth::endpoint, kSet}, {"apiKey", &HubAuth::api_key, kSecret},
    {"spaceId", &HubAuth::space_id, kSet},  {"userId", &HubAuth::user_id, kSet},
    {"keyId", &HubAuth::key_id, kSet},
};

}  // namespace

HubSaved& HubSavedOf(SavedFile& file) {
  return file.Section<HubSaved>();
}
const HubSaved& HubSavedOf(const SavedFile& file) {
  return file.Section<HubSaved>();
}

void HubSaved::Read(const FieldReader& r) {
  if (const Json* h = r.Get("hub")) hub = DecodeRecord(*h, kHub);
}

void HubSaved::Write(OrderedJson& file) const {
  file["hub"] = EncodeRecord(hub, kHub);
}

void HubSaved::VisitSecrets(const SecretVisit& visit) {
  visit({"hub.apiKey", ""}, hub.api_key);
}

}  // namespace kolm::local
