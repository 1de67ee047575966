// Any profile the settings page may post: decoding, defaults, driver settings and connector
// arguments must answer, never crash; and the PostgreSQL URI must hand user, password and
// database to the driver exactly as the profile holds them.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "local/db/databases.h"
#include "local/db/profiles.h"

namespace {

using kolm::local::Profile;

bool SimpleHost(const std::string& s) {
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

void CheckUri(const Profile& saved) {
  Profile p = kolm::local::WithDefaults(saved);
  auto params = kolm::local::SqlParams(saved);
  if (!params.ok()) std::abort();
  if (!SimpleHost(p.host) || p.port.find_first_not_of("0123456789") != std::string::npos) return;
  for (const std::string* s : {&p.user, &p.password, &p.database, &p.ssl_mode})
    if (s->find('\0') != std::string::npos) return;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(params->uri.c_str(), &err);
  if (!opts) std::abort();  // the URI we built must parse
  std::map<std::string, std::string> got;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val) got[o->keyword] = o->val;
  PQconninfoFree(opts);
  if (got["user"] != p.user || got["password"] != p.password || got["dbname"] != p.database ||
      got["sslmode"] != p.ssl_mode)
    std::abort();
}

// Every place the secret still shows in the scrubbed text touches a mask: made of the mask's
// own bytes, alone or with a byte of the text beside it, it reveals nothing.
bool OnlyInMasks(const std::string& scrubbed, const std::string& secret) {
  static constexpr std::string_view kMask = "••••";
  for (size_t at = scrubbed.find(secret); at != std::string::npos;
       at = scrubbed.find(secret, at + 1)) {
    bool touches = false;
    size_t from = at >= kMask.size() ? at - kMask.size() + 1 : 0;
    for (size_t m = scrubbed.find(kMask, from); m != std::string::npos && m < at + secret.size();
         m = scrubbed.find(kMask, m + 1)) {
      touches = true;
      break;
    }
    if (!touches) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = kolm::Json::parse(text, nullptr, false);
  if (!j.is_discarded()) (void)kolm::local::ProfileFromJson(j);

  // The same bytes as profile fields, separated by \x01.
  std::string fields[11];
  size_t at = 0;
  for (char c : text) {
    if (c == '\x01' && at < 10) {
      ++at;
    } else {
      fields[at] += c;
    }
  }
  static const char* const kEngines[] = {"postgres", "mysql",  "mariadb",  "mssql",
                                         "redis",    "sqlite", "supabase", ""};
  Profile p{.id = "f",
            .engine = kEngines[size % 8],
            .host = fields[0],
            .port = fields[1],
            .user = fields[2],
            .password = fields[3],
            .database = fields[4],
            .ssl_mode = fields[5],
            .encrypt = fields[6],
            .path = fields[7],
            .url = fields[8],
            .api_key = fields[9],
            .db = fields[10]};
  for (const char* engine : kEngines) {
    p.engine = engine;
    auto params = kolm::local::SqlParams(p);
    if (params.ok()) (void)kolm::db::CheckParams(*params);
    (void)kolm::local::ConnectorArgs(p);
  }
  p.engine = "postgres";
  CheckUri(p);
  if (!p.password.empty() && !OnlyInMasks(kolm::local::Scrub(std::string(text), {p.password}),
                                          p.password))
    std::abort();
  return 0;
}
