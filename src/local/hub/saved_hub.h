// The hub client's member of connections.json: the application's key on the hub.
#pragma once

#include <string>

#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

struct HubAuth {
  std::string endpoint, api_key, space_id, user_id, key_id;
  bool operator==(const HubAuth&) const = default;
};

struct HubSaved {
  HubAuth hub;

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit& visit);
  void Repair() {}
  bool operator==(const HubSaved&) const = default;
};

HubSaved& HubSavedOf(SavedFile& file);
const HubSaved& HubSavedOf(const SavedFile& file);

}  // namespace kolm::local
