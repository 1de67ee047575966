// The databases' members of connections.json: the saved profiles.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

struct Profile {
  std::string id, name, engine, host, port, user, password, database, ssl_mode, encrypt, path, url,
      api_key, db;
  bool operator==(const Profile&) const = default;
};

struct DbSaved {
  std::map<std::string, Profile> profiles;  // ascending byte order of the keys

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit& visit);
  void Repair();
  bool operator==(const DbSaved&) const = default;
};

DbSaved& DbSavedOf(SavedFile& file);
const DbSaved& DbSavedOf(const SavedFile& file);

// Decodes a profile with the members of its file form (secrets included); null gives the empty
// profile.
Result<Profile> ProfileFromJson(const Json& j);

// Repairs the profile map at load: engine from an old engine-named key, ids, names.
std::map<std::string, Profile> NormalizeProfiles(std::map<std::string, Profile> profiles);

}  // namespace kolm::local
