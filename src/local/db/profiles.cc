/*
 * Turns a saved database profile into what its users need: settings for the SQL drivers, or the
 * command line of a connector process. Both paths first fill the gaps through WithDefaults on a
 * copy, so the saved profile stays as the user left it, and then branch on the engine name. The
 * connector path keeps passwords and keys apart from the arguments.
 */
#include "local/db/profiles.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "base/text.h"

namespace kolm::local {
namespace {

// The size must equal the number of names: a larger one would add empty entries, and IsKnownEngine
// would then accept an empty engine.
constexpr std::array<std::string_view, 7> kEngines = {"sqlite", "postgres", "mysql",   "mariadb",
                                                      "mssql",  "redis",    "supabase"};

// host ":" port, an IPv6 address in brackets.
std::string HostPort(const Profile& p) {
  // A colon in the host marks an IPv6 address: "::1" with port 5432 gives "[::1]:5432", where the
  // brackets keep the port apart.
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  return host + ":" + p.port;
}

// A password such as "p@s/1" becomes "p%40s%2F1"; left raw, its "@" or "/" would shift where the
// URI's host or path begins.
std::string Escape(const std::string& s) {
  // Percent-encoding of user information and path; curl_easy_escape needs no handle.
  std::unique_ptr<char, decltype(&curl_free)> e(
      curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), curl_free);
  return e ? std::string(e.get()) : std::string();
}

// An empty password adds no entry at all, so the connector's secrets tell none from some.
void AddPassword(const Profile& p, ConnectorCommand& c) {
  if (!p.password.empty()) c.secrets["password"] = p.password;
}

}  // namespace

bool IsKnownEngine(std::string_view engine) {
  // The comparison is exact, so "Postgres" is not known.
  for (auto e : kEngines)
    if (e == engine) return true;
  return false;
}

// The text comes back trimmed: " 5433 " gives "5433", and blanks alone give the fallback.
std::string Or(std::string_view text, std::string_view fallback) {
  std::string t = Trim(text);
  return t.empty() ? std::string(fallback) : t;
}

// Password, path, url and api_key are left untouched, spaces included. Running it on its own
// result changes nothing more.
Profile WithDefaults(Profile p) {
  const std::string& e = p.engine;
  if (e == "postgres") {
    p.host = Or(p.host, "localhost");
    p.port = Or(p.port, "5432");
    p.user = Or(p.user, "postgres");
    p.database = Or(p.database, "postgres");
    p.ssl_mode = Or(p.ssl_mode, "disable");
  } else if (e == "mysql" || e == "mariadb") {
    p.host = Or(p.host, "localhost");
    p.port = Or(p.port, "3306");
    p.user = Or(p.user, "root");
    p.database = Or(p.database, "mysql");
  } else if (e == "mssql") {
    p.host = Or(p.host, "localhost");
    p.port = Or(p.port, "1433");
    p.user = Or(p.user, "sa");
    p.database = Or(p.database, "master");
    p.encrypt = Or(p.encrypt, "disable");
  } else if (e == "redis") {
    p.host = Or(p.host, "localhost");
    p.port = Or(p.port, "6379");
    p.db = Or(p.db, "0");
  }
  return p;
}

Result<db::ConnParams> SqlParams(const Profile& saved) {
  Profile p = WithDefaults(saved);
  db::ConnParams s;
  if (p.engine == "postgres") {
    s.driver = db::SqlDriver::kPostgres;
    s.uri = "postgres://" + Escape(p.user) + ":" + Escape(p.password) + "@" + HostPort(p) + "/" +
            Escape(p.database) + "?sslmode=" + Escape(p.ssl_mode);
  } else if (p.engine == "mysql" || p.engine == "mariadb") {
    s.driver = db::SqlDriver::kMysql;
    s.host = p.host;
    s.port = p.port;
    s.user = p.user;
    s.password = p.password;
    s.database = p.database;
    s.charset = "utf8mb4";
    s.connect_timeout = std::chrono::seconds(10);
    s.read_timeout = s.write_timeout = std::chrono::seconds(90);
  } else if (p.engine == "mssql") {
    s.driver = db::SqlDriver::kMssql;
    s.host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    s.port = p.port;
    s.user = p.user;
    s.password = p.password;
    s.database = p.database;
    s.encrypt = p.encrypt;
  } else if (p.engine == "sqlite") {
    // The path has no default to fall back on, and SQLite would open an empty name as a temporary
    // database.
    if (IsBlank(p.path)) return Error("der Dateipfad fehlt");
    s.driver = db::SqlDriver::kSqlite;
    s.path = p.path;
  } else {
    // Redis and Supabase end here as well as unknown engines.
    return Error("keine SQL-Datenbank");
  }
  return s;
}

Result<ConnectorCommand> ConnectorArgs(const Profile& saved) {
  Profile p = WithDefaults(saved);
  const std::string& e = p.engine;
  ConnectorCommand c;
  // A reference into c, so filling it fills the returned command.
  std::vector<std::string>& a = c.args;
  if (e == "postgres") {
    a = {"postgres-connector", "--host",   p.host,      "--port",  p.port, "--user", p.user,
         "--dbname",           p.database, "--sslmode", p.ssl_mode};
    AddPassword(p, c);
  } else if (e == "mysql" || e == "mariadb") {
    a = {"mysql-connector", "--host", p.host,     "--port",  p.port,
         "--user",          p.user,   "--dbname", p.database};
    AddPassword(p, c);
  } else if (e == "mssql") {
    a = {"mssql-connector", "--host",   p.host,      "--port", p.port, "--user", p.user,
         "--database",      p.database, "--encrypt", p.encrypt};
    AddPassword(p, c);
  } else if (e == "redis") {
    a = {"redis-connector", "--host", p.host, "--port", p.port, "--db", p.db};
    AddPassword(p, c);
  } else if (e == "sqlite") {
    a = {"sqlite-connector", "--dbpath", p.path};
  } else if (e == "supabase") {
    a = {"supabase-connector", "--supabase-url", p.url};
    // Unlike a password, the key is entered even when empty.
    c.secrets["supabase-key"] = p.api_key;
  } else {
    return Error("für diese Datenbank gibt es keinen MCP-Connector");
  }
  return c;
}

}  // namespace kolm::local
