/*
 * Turns saved database profiles into JSON and back, and repairs them after loading. One member
 * table drives both directions, for the whole file as well as for a single profile given as JSON.
 * Malformed input raises FieldError: Read lets it pass to its caller, while ProfileFromJson
 * catches it and returns an error.
 */
#include "local/db/saved_profiles.h"

#include "base/random.h"
#include "base/text.h"
#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

const RegisterSavedSection<DbSaved> kDbSection(FileSlot::kDatabases);

const Member<Profile> kProfile[] = {
    {"id", &Profile::id},
    {"name", &Profile::name, kSet},
    {"engine", &Profile::engine},
    {"host", &Profile::host, kSet},
    {"port", &Profile::port, kSet},
    {"user", &Profile::user, kSet},
    {"password", &Profile::password, kSecret},
    {"database", &Profile::database, kSet},
    {"sslMode", &Profile::ssl_mode, kSet},
    {"encrypt", &Profile::encrypt, kSet},
    {"path", &Profile::path, kSet},
    {"url", &Profile::url, kSet},
    {"apiKey", &Profile::api_key, kSecret},
    {"db", &Profile::db, kSet},
};

const char* const kEngineKeys[] = {"sqlite", "postgres", "mysql",   "mariadb",
                                   "mssql",  "redis",    "supabase"};

}  // namespace

DbSaved& DbSavedOf(SavedFile& file) {
  return file.Section<DbSaved>();
}
const DbSaved& DbSavedOf(const SavedFile& file) {
  return file.Section<DbSaved>();
}

void DbSaved::Read(const FieldReader& r) {
  if (const Json* list = r.Get("profiles")) {
    if (!list->is_object()) throw FieldError("profiles ist kein Objekt");
    // When the member is absent, the map stays as it is.
    for (const auto& [key, value] : list->items()) profiles[key] = DecodeRecord(value, kProfile);
  }
}

void DbSaved::Write(OrderedJson& file) const {
  OrderedJson list = OrderedJson::object();
  for (const auto& [key, p] : profiles) AppendNewMember(list, key, EncodeRecord(p, kProfile));
  file["profiles"] = std::move(list);
}

void DbSaved::VisitSecrets(const SecretVisit& visit) {
  for (auto& [key, p] : profiles) {
    // The label carries p.id rather than the map key; the two agree once Repair has run.
    visit({"profile.password", p.id, true}, p.password);
    visit({"profile.apiKey", p.id, true}, p.api_key);
  }
}

void DbSaved::Repair() {
  profiles = NormalizeProfiles(std::move(profiles));
}

Result<Profile> ProfileFromJson(const Json& j) {
  try {
    return DecodeRecord(j, kProfile);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

// An entry under "postgres" with neither engine nor id gets engine "postgres", a new id and the
// name "postgres", then moves to that id as its key. If two entries share an id, the one with the
// later key wins.
std::map<std::string, Profile> NormalizeProfiles(std::map<std::string, Profile> profiles) {
  std::map<std::string, Profile> out;
  for (auto& [key, p] : profiles) {
    if (p.engine.empty()) {
      for (const char* e : kEngineKeys)
        if (key == e) p.engine = key;
    }
    if (IsBlank(p.id)) p.id = NewID();
    if (IsBlank(p.name)) p.name = p.engine;
    std::string id = p.id;
    out[id] = std::move(p);
  }
  return out;
}

}  // namespace kolm::local
