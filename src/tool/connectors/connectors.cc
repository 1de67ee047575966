/*
 * Turns a connector's name and its parsed command-line flags into a tool server for one database.
 * A fixed table says which flags each engine takes and which of them identify the database;
 * FindConnector hands out an entry of it, and the server builder and the key builder both work
 * from such an entry. The call limit, the write permission and the opening deadline are settled
 * first and then passed to whichever connector is made. A server is built only once the
 * connector's Open has succeeded, so bad flags or a failed opening end in an error and not in a
 * server.
 */
#include "tool/connectors/connectors.h"

#include "base/text.h"
#include "tool/connectors/redis_connector.h"
#include "tool/connectors/sql_connector.h"
#include "tool/connectors/supabase_connector.h"

namespace kolm::connectors {

namespace {

// Each row holds the name, the accepted flags and the identity flags. The identity lists leave out
// passwords and keys because ServerKey prints their values; they leave out the user too, so two
// logins to one database share a key.
const std::vector<ConnectorDef>& Definitions() {
  // Built on the first call and not changed afterwards, which keeps the pointers that
  // FindConnector returns valid until the program ends.
  static const std::vector<ConnectorDef> defs = {
      {"postgres-connector",
       {"host", "port", "user", "dbname", "sslmode", "password"},
       {"host", "port", "dbname"}},
      {"mysql-connector",
       {"host", "port", "user", "dbname", "password"},
       {"host", "port", "dbname"}},
      {"mssql-connector",
       {"host", "port", "user", "database", "encrypt", "password"},
       {"host", "port", "database"}},
      {"redis-connector", {"host", "port", "db", "password"}, {"host", "port", "db"}},
      {"sqlite-connector", {"dbpath"}, {"dbpath"}},
      {"supabase-connector", {"supabase-url", "supabase-key"}, {"supabase-url"}},
  };
  return defs;
}

}  // namespace

// The match is exact, case included. An unknown name gives null, so the caller must check before
// using the entry.
const ConnectorDef* FindConnector(const std::string& name) {
  for (const auto& s : Definitions())
    if (s.name == name) return &s;
  return nullptr;
}

namespace {

// The engine defaults the desktop fills in, for flags left out on a hand-written command line.
std::string Or(const tool::ParsedArgs& args, const std::string& flag, const std::string& fallback) {
  // Trimming comes first, so a flag holding only blanks also falls back to the default.
  std::string v = Trim(args.Value(flag));
  return v.empty() ? fallback : v;
}

// Reads --timeout in whole seconds, 30 when it is left out, and returns milliseconds: "45" becomes
// 45000. Trailing characters as in "5s" leave *end non-zero and are refused; a number too large
// for long comes back from strtol as LONG_MAX and fails the upper bound.
Result<std::chrono::milliseconds> CallLimit(const tool::ParsedArgs& args) {
  std::string t = Trim(args.Value("timeout", "30"));
  char* end = nullptr;
  long secs = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end || secs < 1 || secs > 3600)
    return Error("--timeout erwartet Sekunden von 1 bis 3600, nicht " + t);
  return std::chrono::milliseconds(secs * 1000);
}

// Works for each connector class whose Tools takes a shared pointer to the connector itself. The
// tools hold on to that pointer, so the connector lives on after MakeConnectorServer returns.
template <class C>
std::unique_ptr<mcp::McpServer> ServerFor(const ConnectorDef& params, std::shared_ptr<C> c,
                                          std::string instructions, std::chrono::milliseconds limit,
                                          const std::string& version) {
  // With a limit of 30 s the server waits 40 s, which leaves the connector time to report its own
  // timeout.
  mcp::ServerOptions opt;
  // The tools end their calls at the limit themselves; the server's own limit is the backstop.
  opt.call_timeout = limit + std::chrono::seconds(10);
  return std::make_unique<mcp::McpServer>(
      mcp::ServerInfo{params.name, version, std::move(instructions)}, c->Tools(c), opt);
}

}  // namespace

Result<std::unique_ptr<mcp::McpServer>> MakeConnectorServer(const ConnectorDef& params,
                                                            const tool::ParsedArgs& args,
                                                            const std::string& version) {
  auto limit = CallLimit(args);
  if (!limit.ok()) return limit.error();
  const bool write = args.Has("allow-write");
  const std::string access = write ? "Lesen und Schreiben erlaubt." : "Nur lesender Zugriff.";
  // One point in time for the whole opening, fixed before the connector is chosen; waiting and
  // connecting share these 8 seconds.
  const db::Deadline open_by = db::After(std::chrono::seconds(8));
  if (params.name == "redis-connector") {
    db::RedisParams rs;
    rs.host = Or(args, "host", "localhost");
    std::string port = Or(args, "port", "6379"), dbn = Or(args, "db", "0");
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // Or never yields an empty string here, so a zero *end means the whole text was a number.
    if (*end || p < 1 || p > 65535) return Error("der Port " + port + " ist ungültig");
    rs.port = static_cast<int>(p);
    long n = std::strtol(dbn.c_str(), &end, 10);
    if (*end || n < 0) return Error("die Redis-Datenbanknummer ist ungültig");
    rs.db = static_cast<int>(n);
    // Taken with Value and not with Or, since blanks at either end may belong to the password.
    rs.password = args.Value("password");
    auto c = std::make_shared<RedisConnector>(rs, write, *limit);
    if (Status s = c->Open(open_by); !s.ok()) return s.error();
    return ServerFor(
        params, c,
        "Redis-Datenbank " + std::to_string(rs.db) + " auf " + rs.host + ":" + port + ". " + access,
        *limit, version);
  }
  if (params.name == "supabase-connector") {
    auto c = std::make_shared<SupabaseConnector>(args.Value("supabase-url"), args.Value("supabase-key"), write, *limit);
    if (Status s = c->Open(open_by); !s.ok()) return s.error();
    return ServerFor(params, c,
                     "Supabase-Projekt " + Trim(args.Value("supabase-url")) +
                         " über seine REST-Schnittstelle. " + access,
                     *limit, version);
  }
  // Starts as an error, so a name that matches no branch below leaves through the check after the
  // chain.
  Result<SqlEngine> engine = Error("unbekannter Connector " + params.name);
  std::string where;
  if (params.name == "postgres-connector") {
    engine = PostgresEngine(Or(args, "host", "localhost"), Or(args, "port", "5432"), Or(args, "user", "postgres"),
                            args.Value("password"), Or(args, "dbname", "postgres"), Or(args, "sslmode", "disable"));
    where = Or(args, "dbname", "postgres") + " auf " + Or(args, "host", "localhost") + ":" + Or(args, "port", "5432");
  } else if (params.name == "mysql-connector") {
    engine = MysqlEngine(Or(args, "host", "localhost"), Or(args, "port", "3306"), Or(args, "user", "root"),
                         args.Value("password"), Or(args, "dbname", "mysql"));
    where = Or(args, "dbname", "mysql") + " auf " + Or(args, "host", "localhost") + ":" + Or(args, "port", "3306");
  } else if (params.name == "mssql-connector") {
    engine = MssqlEngine(Or(args, "host", "localhost"), Or(args, "port", "1433"), Or(args, "user", "sa"),
                         args.Value("password"), Or(args, "database", "master"), Or(args, "encrypt", "disable"));
    where = Or(args, "database", "master") + " auf " + Or(args, "host", "localhost") + ":" + Or(args, "port", "1433");
  } else if (params.name == "sqlite-connector") {
    // The path has no default to fall back on, unlike host and port; the second argument is the
    // write permission reversed.
    engine = SqliteEngine(args.Value("dbpath"), !write);
    where = args.Value("dbpath");
  }
  if (!engine.ok()) return engine.error();
  // Copied out now because the next line moves the engine away, and read only after the check
  // above, since a failed result has no label.
  std::string label = engine->label;
  auto c = std::make_shared<SqlConnector>(std::move(engine).value(), write, *limit);
  if (Status s = c->Open(open_by); !s.ok()) return s.error();
  return ServerFor(
      params, c,
      label + "-Datenbank " + where + ". " + access + " Je Aufruf von query genau eine Anweisung.",
      *limit, version);
}

// Joins the name and the identity values with colons in table order, for example
// postgres-connector:localhost:5432:app. The order of the identity list is therefore part of the
// key.
std::string ServerKey(const ConnectorDef& params, const tool::ParsedArgs& args) {
  std::string key = params.name;
  for (const auto& f : params.identity) key += ":" + args.Value(f);
  return key;
}

}  // namespace kolm::connectors
