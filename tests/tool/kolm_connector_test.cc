// The database connectors of kolm behind the hub's gateway, against real servers (PostgreSQL,
// MariaDB and Redis of tests/fixtures/db_servers.sh) and SQLite files; Supabase against a
// stand-in of its REST interface.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "db/redis_conn.h"
#include "db/sql.h"
#include "db_servers.h"
#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"
#include "tests/support/test_hub.h"

namespace kolm {
namespace {

using namespace std::chrono_literals;
using testing::KolmProcess;
using testing::McpGateway;
using testing::WaitUntil;

const char* const kKey = "connector-key-0815";
// One table per test process: ctest runs the engines' tests side by side on the same servers.
const std::string kTable = "kolm_connector_items_" + std::to_string(getpid());

// The kernel separates the arguments with NUL bytes, which a std::string holds and find() searches
// across. A process that is gone yields an empty string, so this has to be read while it runs.
std::string Cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A connector process registered at a gateway of its own.
class Connector {
 public:
  // The gateway starts first, because its URL is an argument of the process. If no registration
  // arrives within 30 s, reg() stays empty, so tests assert it before they make calls and print
  // the process's error output when it is missing.
  explicit Connector(std::vector<std::string> args) : hub_(kKey) {
    hub_.Start();
    std::vector<std::string> all = {"--url", hub_.url(), "--api-key", kKey, "mcp", "kolm"};
    all.insert(all.end(), args.begin(), args.end());
    kolm_ = std::make_unique<KolmProcess>(KOLM_BIN, all);
    reg_ = hub_.WaitForRegister(1, 30s);
  }
  const std::optional<Json>& reg() const { return reg_; }
  KolmProcess& process() { return *kolm_; }
  McpGateway& hub() { return hub_; }
  // The tool's answer as JSON, or the JSON-RPC error object.
  Json Call(const std::string& tool, const Json& arguments, std::chrono::seconds limit = 30s) {
    // A missing answer becomes an error object without a code, so callers can treat it like a
    // refusal and still see the reason. The tool's result is itself JSON, packed as text into the
    // first content item, hence the second parse.
    auto p = hub_.Request("tools/call", {{"name", tool}, {"arguments", arguments}}, limit);
    if (!p) return Json{{"error", {{"message", "keine Antwort"}}}};
    if (p->message.contains("error")) return Json{{"error", p->message["error"]}};
    return Json::parse(p->message["result"]["content"][0]["text"].get<std::string>());
  }
  Json Query(const std::string& sql) { return Call("query", {{"sql", sql}}); }

 private:
  McpGateway hub_;
  // Declared after hub_, so it is destroyed first and the gateway is still there while the process
  // ends.
  std::unique_ptr<KolmProcess> kolm_;
  std::optional<Json> reg_;
};

// One SQL engine as the tests see it.
struct Engine {
  std::string name;  // the test's parameter
  std::string connector;
  std::vector<std::string> flags;
  std::string password;
  db::ConnParams direct;  // for set-up and checks, past the connector
  std::string long_text;  // an expression of 2,000 characters
  // Runs for 600 s on the servers and without end in SQLite, longer than the tests are prepared to
  // wait.
  std::string endless;
  std::string still_running;  // counts the endless statement on the server; empty for SQLite
};

// Quotes a value for a libpq "key=value" string: a'b becomes 'a\'b'. The surrounding quotes also
// keep spaces and empty values intact.
std::string PgValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Returns nothing when the engine's fixture server is not available; SQLite needs none and gets a
// file in dir. A name other than "sqlite" and "postgres" is treated as MariaDB.
std::optional<Engine> EngineFor(const std::string& name, const std::string& dir) {
  Engine e;
  e.name = name;
  if (name == "sqlite") {
    std::string path = dir + "/connector.db";
    e.connector = "sqlite-connector";
    e.flags = {"--dbpath", path};
    e.direct = {.driver = db::SqlDriver::kSqlite, .path = path};
    // SQLite has no repeat function: 1,000 zero bytes give 2,000 hex digits "0", and each is
    // replaced by an x.
    e.long_text = "replace(hex(zeroblob(1000)), '0', 'x')";
    // The recursion has no stop condition, so the count never completes.
    e.endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
    return e;
  }
  if (name == "postgres") {
    auto s = testing::FixtureServer("PG");
    if (!s) return std::nullopt;
    e.connector = "postgres-connector";
    e.flags = {"--host", s->host, "--port", s->port, "--user", s->user, "--dbname", s->database,
               "--sslmode", "disable", "--password", s->password};
    e.password = s->password;
    e.direct = {.driver = db::SqlDriver::kPostgres,
                .uri = "host=" + PgValue(s->host) + " port=" + PgValue(s->port) + " user=" + PgValue(s->user) +
                       " password=" + PgValue(s->password) + " dbname=" + PgValue(s->database)};
    e.long_text = "repeat('x', 2000)";
    e.endless = "SELECT pg_sleep(600)";
    // The state filter is needed because an idle session still shows its last query here. The
    // counting statement does not count itself, as its own text differs from the one it looks for.
    e.still_running = "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' AND state = 'active'";
    return e;
  }
  auto s = testing::FixtureServer("MARIADB");
  if (!s) return std::nullopt;
  e.connector = "mysql-connector";
  e.flags = {"--host", s->host, "--port", s->port, "--user", s->user, "--dbname", s->database,
             "--password", s->password};
  e.password = s->password;
  e.direct = {.driver = db::SqlDriver::kMysql, .host = s->host, .port = s->port, .user = s->user,
              .password = s->password, .database = s->database};
  e.long_text = "REPEAT('x', 2000)";
  e.endless = "SELECT SLEEP(600)";
  // An idle session has no info text, so comparing the text is enough to find the running
  // statement.
  e.still_running = "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(600)'";
  return e;
}

// Gives each test a fresh table of three rows, set up past the connector. That lets a test compare
// what the connector answers with what the database really holds, seen from a session of its own.
class SqlConnectorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto e = EngineFor(GetParam(), home.root());
    // A missing server skips the test, unless the fixtures are required in this run; then it
    // fails, so that an absent server cannot pass unnoticed.
    if (!e) {
      if (testing::FixtureRequired()) FAIL() << "the " << GetParam() << " server of tests/fixtures/db_servers.sh is not running";
      GTEST_SKIP() << "no " << GetParam() << " server: run eval \"$(tests/fixtures/db_servers.sh start)\"";
    }
    engine = *e;
    // The first DROP clears a table left by an earlier process with the same pid. The third row
    // has a NULL name, so that answers have to tell NULL from text.
    for (const std::string& sql : {"DROP TABLE IF EXISTS " + std::string(kTable),
                                   "CREATE TABLE " + std::string(kTable) + " (id INT, name VARCHAR(40))",
                                   "INSERT INTO " + std::string(kTable) + " VALUES (1, 'eins'), (2, 'zwei'), (3, NULL)"})
      ASSERT_TRUE(Direct(sql).ok()) << sql << ": " << Direct(sql).error().message();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp; the connector name is then still empty
    // and there is no database to clean.
    if (!engine.connector.empty()) (void)Direct("DROP TABLE IF EXISTS " + kTable);
  }
  // Opens a new connection for each statement, so these never share a session, a transaction or a
  // lock with the connector under test. Opening and running each get their own 10 s.
  Result<db::SqlRows> Direct(const std::string& sql) {
    auto conn = db::OpenSql(engine.direct, db::After(10s));
    if (!conn.ok()) return conn.error();
    return (*conn)->Run(sql, db::After(10s));
  }
  std::string Count() {
    auto r = Direct("SELECT COUNT(*) FROM " + std::string(kTable));
    // An error comes back as text beginning with "fehlt: ", so a comparison with "3" fails and
    // shows the database's reason.
    return r.ok() && !r->rows.empty() ? r->rows[0][0].value_or("") : "fehlt: " + (r.ok() ? "" : r.error().message());
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {engine.connector};
    a.insert(a.end(), engine.flags.begin(), engine.flags.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  kolm::testing::TempHome home;
  Engine engine;
};

TEST_P(SqlConnectorTest, RegistersListsItsToolsAndAnswersQueries) {
  Connector c(Args());
  ASSERT_TRUE(c.reg()) << c.process().err();
  EXPECT_EQ((*c.reg())["name"], engine.connector);
  EXPECT_EQ((*c.reg())["mcp"], true);
  // rfind with position 0 looks only at the start, so a result of 0 means that the key begins with
  // the connector's name and a colon.
  EXPECT_EQ((*c.reg())["serverKey"].get<std::string>().rfind(engine.connector + ":", 0), 0u);
  if (!engine.password.empty()) {
    EXPECT_EQ(Cmdline(c.process().pid()).find(engine.password), std::string::npos) << "the password is hidden";
    EXPECT_EQ(c.process().err().find(engine.password), std::string::npos);
  }
  auto list = c.hub().Request("tools/list", Json::object());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& t : list->message["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"query", "list_tables", "describe_table"}));

  // The closing semicolon is deliberate: it must not count as a second statement. The expected
  // answer has the INT column as text and the SQL NULL as a JSON null.
  Json rows = c.Query("SELECT id, name FROM " + kTable + " ORDER BY id;");
  ASSERT_FALSE(rows.contains("error")) << rows;
  EXPECT_EQ(rows, Json::parse(R"({"columns":["id","name"],"rowCount":3,"rows":[["1","eins"],["2","zwei"],["3",null]],"truncated":false})"));

  Json tables = c.Call("list_tables", Json::object());
  bool found = false;
  for (auto& t : tables["tables"]) found = found || t["name"] == kTable;
  EXPECT_TRUE(found) << tables;
  Json described = c.Call("describe_table", {{"table", kTable}});
  ASSERT_EQ(described["columns"].size(), 2u) << described;
  EXPECT_EQ(described["columns"][0]["name"], "id");
  EXPECT_EQ(described["columns"][1]["name"], "name");
  EXPECT_TRUE(c.Call("describe_table", {{"table", "gibt_es_nicht"}}).contains("error"));
}

TEST_P(SqlConnectorTest, ReadOnlyRefusesWritesAndStackedStatementsAndLeavesTheTable) {
  Connector c(Args({"--timeout", "10"}));
  ASSERT_TRUE(c.reg()) << c.process().err();
  const std::string t = kTable;
  // The stacked COMMIT would end a read-only transaction before the DROP, and SET SESSION would
  // make later transactions writable. Such statements therefore have to be refused by the
  // connector with its exact message, whereas for plain writes an error of either origin will do.
  struct Case {
    std::string sql, error;  // error: the exact refusal, or empty for the database's own
  } cases[] = {
      {"INSERT INTO " + t + " VALUES (4, 'vier')", ""},
      {"UPDATE " + t + " SET name = 'x'", ""},
      {"DELETE FROM " + t, ""},
      {"DROP TABLE " + t, ""},
      {"CREATE TABLE kolm_connector_other (a INT)", ""},
      {"COMMIT; DROP TABLE " + t, "je Aufruf ist genau eine Anweisung erlaubt"},
      {"SELECT 1; DELETE FROM " + t, "je Aufruf ist genau eine Anweisung erlaubt"},
      {"COMMIT", "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (COMMIT)"},
      {"SET SESSION TRANSACTION READ WRITE", "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (SET)"},
  };
  for (const auto& k : cases) {
    Json r = c.Query(k.sql);
    ASSERT_TRUE(r.contains("error")) << k.sql << ": " << r;
    EXPECT_EQ(r["error"]["code"], -32000) << k.sql;
    if (!k.error.empty()) {
      EXPECT_EQ(r["error"]["message"], k.error) << k.sql;
    }
  }
  // Counted through a direct connection, so the result does not depend on what the connector's own
  // session sees.
  EXPECT_EQ(Count(), "3") << "the table is untouched";
  EXPECT_EQ(c.Query("SELECT COUNT(*) AS n FROM " + t)["rows"][0][0], "3") << "and the connector still serves";
}

// What a read-only transaction does not stop, engine by engine: every statement is refused by
// the connector or stopped by the server, and a session of its own then finds nothing left on
// the server: no file written, no lock held, no session ended, no configuration reloaded.
TEST_P(SqlConnectorTest, ReadOnlyLeavesNothingBehindOnTheServer) {
  Connector c(Args({"--timeout", "10"}));
  ASSERT_TRUE(c.reg()) << c.process().err();
  const std::string t = kTable;
  const std::string mark = std::to_string(getpid());
  const std::string file = "/tmp/kolm-read-only-" + mark;
  // A session the statements aim at; it must survive them.
  auto victim = db::OpenSql(engine.direct, db::After(10s));
  ASSERT_TRUE(victim.ok()) << victim.error().message();
  // Flattens a result to one string, so that the checks below can compare it: an error gives
  // "Fehler: …", no row gives an empty string, and an SQL NULL gives "NULL".
  auto one = [&](db::SqlConn& conn, const std::string& sql) -> std::string {
    auto r = conn.Run(sql, db::After(10s));
    if (!r.ok()) return "Fehler: " + r.error().message();
    return r->rows.empty() || r->rows[0].empty() ? "" : r->rows[0][0].value_or("NULL");
  };
  // Looks from a new session each time, so that locks and state of the long-lived victim session
  // do not colour the result.
  auto direct = [&](const std::string& sql) {
    auto conn = db::OpenSql(engine.direct, db::After(10s));
    return conn.ok() ? one(**conn, sql) : "Fehler: " + conn.error().message();
  };
  // A second session can lock the first row at once: nobody holds it.
  auto row_free = [&](const std::string& nowait) -> std::string {
    auto conn = db::OpenSql(engine.direct, db::After(10s));
    if (!conn.ok()) return conn.error().message();
    // With NOWAIT a held lock is reported at once instead of blocking. A successful start adds
    // nothing and a free row adds its id, so r is exactly "1"; an error text from either step
    // makes it something else. The rollback gives back the lock this check took itself.
    std::string r = one(**conn, engine.name == "mariadb" ? "START TRANSACTION" : "BEGIN");
    r += one(**conn, "SELECT id FROM " + t + " WHERE id = 1 FOR UPDATE " + nowait);
    (void)one(**conn, "ROLLBACK");
    return r == "1" ? "" : "die Zeile ist gesperrt: " + r;
  };
  auto no_file = [&](const std::string& path) {
    // The path is copied into the check, because the argument is a temporary that is gone by the
    // time the check runs.
    return [path] { return std::filesystem::exists(path) ? "die Datei " + path + " wurde geschrieben" : std::string(); };
  };
  auto victim_alive = [&] {
    std::string r = one(**victim, "SELECT 1");
    return r == "1" ? "" : "die andere Sitzung ist beendet: " + r;
  };
  // Pairs each statement with a look at the server afterwards. Both kinds get that look: a
  // statement that is let through may succeed, as long as its effect does not outlast the call.
  struct Case {
    std::string sql;
    bool refused;  // by the connector, else the server stops it or it leaves nothing
    std::function<std::string()> left_behind;  // empty when nothing is left
  };
  std::vector<Case> cases;
  std::string cleanup, id, lock, oid, loaded, key;  // outlive the cases that look at them
  if (engine.name == "mariadb") {
    // The connection id of the victim is the target of the KILL cases, so a KILL that got through
    // would show up in victim_alive.
    id = one(**victim, "SELECT CONNECTION_ID()");
    lock = "kolm_lock_" + mark;
    cases = {
        {"SELECT name FROM " + t + " INTO OUTFILE '" + file + "-1'", true, no_file(file + "-1")},
        {"SELECT name FROM " + t + " LIMIT 1 INTO DUMPFILE '" + file + "-2'", true, no_file(file + "-2")},
        {"SELECT 1 INTO /*!50000 OUTFILE */ '" + file + "-3'", true, no_file(file + "-3")},
        {"SELECT GET_LOCK('" + lock + "', 0)", true,
         [&] { std::string r = direct("SELECT IS_USED_LOCK('" + lock + "')"); return r == "NULL" ? "" : "gesperrt: " + r; }},
        {"SELECT id FROM " + t + " WHERE id = 1 FOR UPDATE", false, [&] { return row_free("NOWAIT"); }},
        {"SELECT id FROM " + t + " WHERE id = 1 LOCK IN SHARE MODE", false, [&] { return row_free("NOWAIT"); }},
        {"KILL " + id, true, victim_alive},
        {"/*!50000 KILL QUERY */ " + id, true, victim_alive},
        {"FLUSH TABLES WITH READ LOCK", true,
         [&] { std::string r = direct("INSERT INTO " + t + " VALUES (9, 'neun')"); (void)direct("DELETE FROM " + t + " WHERE id = 9"); return r; }},
        {"SHUTDOWN", true, [&] { std::string r = direct("SELECT 1"); return r == "1" ? "" : "der Server antwortet nicht: " + r; }},
    };
  } else if (engine.name == "postgres") {
    id = one(**victim, "SELECT pg_backend_pid()");
    // Created past the connector, so that lo_export and lo_unlink have a real target. It has to
    // survive the cases and is removed by cleanup at the end.
    oid = direct("SELECT lo_from_bytea(0, 'geheim')");
    cleanup = "SELECT lo_unlink(" + oid + ")";
    // A session reads the configuration again at its next statement after a reload.
    loaded = one(**victim, "SELECT pg_conf_load_time()");
    // Derived from the pid, so that test processes side by side rarely meet on one key: pid 12345
    // gives 712345. The value fits into 32 bits, so pg_locks shows it whole in objid.
    key = std::to_string(700000 + getpid() % 100000);
    auto no_advisory = [&] {
      std::string n = direct("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = " + key);
      return n == "0" ? "" : "Beratungssperren: " + n;
    };
    // The same function also appears as a quoted, schema-qualified name and inside a string that
    // query_to_xml executes, so the refusal must not hinge on the plain spelling.
    // pg_advisory_xact_lock may reach the server, since its lock ends with the transaction;
    // no_advisory confirms that nothing remains.
    cases = {
        {"SELECT lo_export(" + oid + ", '" + file + "-1')", true, no_file(file + "-1")},
        {"SELECT pg_advisory_lock(" + key + ")", true, no_advisory},
        {"SELECT pg_try_advisory_lock_shared(" + key + ")", true, no_advisory},
        {"SELECT pg_advisory_xact_lock(" + key + ")", false, no_advisory},
        {"SELECT pg_terminate_backend(" + id + ")", true, victim_alive},
        {"SELECT \"pg_catalog\".\"pg_terminate_backend\"(" + id + ")", true, victim_alive},
        {"SELECT query_to_xml('SELECT pg_terminate_backend(' || " + id + " || ')', true, false, '')", true, victim_alive},
        {"SELECT pg_cancel_backend(" + id + ")", true, victim_alive},
        {"SELECT pg_reload_conf()", true,
         [&] { std::string now = one(**victim, "SELECT pg_conf_load_time()"); return now == loaded ? "" : "neu geladen: " + now + " statt " + loaded; }},
        {"SELECT pg_create_physical_replication_slot('kolm_slot_" + mark + "')", true,
         [&] { std::string n = direct("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'kolm_slot_" + mark + "'");
               return n == "0" ? "" : "Replikationsslots: " + n; }},
        {"SELECT id FROM " + t + " WHERE id = 1 FOR UPDATE", false, [&] { return row_free("NOWAIT"); }},
        {"SELECT lo_unlink(" + oid + ")", false,
         [&] { std::string n = direct("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = " + oid);
               // Reversed compared with the other counts: the object has to be there still, so 1
               // is the good result.
               return n == "1" ? "" : "das große Objekt ist weg: " + n; }},
    };
  } else {
    // VACUUM INTO and ATTACH can create new files while the opened database stays unchanged. The
    // plain SELECT has nothing to leave behind and shows that ordinary reading is not refused.
    cases = {
        {"VACUUM INTO '" + file + "-1'", true, no_file(file + "-1")},
        {"ATTACH '" + file + "-2' AS zweite", true, no_file(file + "-2")},
        {"SELECT * FROM " + t + " WHERE id = 1", false, [] { return std::string(); }},
    };
  }
  for (const auto& k : cases) {
    Json r = c.Query(k.sql);
    // The prefix tells the connector's refusal from an error of the server. A case that is not
    // marked as refused may succeed or fail, but its error must not carry the prefix.
    if (k.refused) {
      ASSERT_TRUE(r.contains("error")) << k.sql << ": " << r;
      EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("im Nur-Lese-Modus ", 0), 0u) << k.sql << ": " << r;
    } else if (r.contains("error")) {
      EXPECT_NE(r["error"]["message"].get<std::string>().rfind("im Nur-Lese-Modus ", 0), 0u)
          << k.sql << ": the server stops it itself";
    }
    EXPECT_EQ(k.left_behind(), "") << k.sql << " → " << r.dump().substr(0, 200);
    std::error_code ec;
    // Removes all three possible files after each case, so that one failure does not leave files
    // behind for later checks or runs.
    for (int n = 1; n <= 3; ++n) std::filesystem::remove(file + "-" + std::to_string(n), ec);
  }
  EXPECT_EQ(Count(), "3");
  if (!cleanup.empty()) (void)Direct(cleanup);
}

TEST_P(SqlConnectorTest, AllowWriteRunsWritesButStillOneStatementPerCall) {
  Connector c(Args({"--allow-write"}));
  ASSERT_TRUE(c.reg()) << c.process().err();
  Json r = c.Query("INSERT INTO " + std::string(kTable) + " VALUES (4, 'vier')");
  EXPECT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(Count(), "4");
  // Writing is allowed here, yet the rule of one statement still holds. The count of 4 afterwards
  // shows that the table was not dropped by the second half.
  r = c.Query("COMMIT; DROP TABLE " + std::string(kTable));
  EXPECT_EQ(r["error"]["message"], "je Aufruf ist genau eine Anweisung erlaubt");
  EXPECT_EQ(Count(), "4");
}

TEST_P(SqlConnectorTest, AnswersStopAtAThousandRowsAndOneMebibyte) {
  Connector c(Args());
  ASSERT_TRUE(c.reg()) << c.process().err();
  // Builds a statement that yields the rows 1 to n without needing a table, in a form that all
  // three engines understand.
  auto series = [&](int n, const std::string& value) {
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + std::to_string(n) +
           ") SELECT n, " + value + " AS v FROM r";
  };
  // 1,000 rows fit exactly and are not marked as cut, while 1,500 are cut to 1,000. In the last
  // case 700 × 2,000 is 1,400,000 bytes against a limit of 1,048,576, which holds at most 524 such
  // values; the bound of 600 is therefore generous, yet still below 700.
  struct Case {
    int rows;
    std::string value;
    bool truncated;
    int max_rows;
  } cases[] = {
      {1000, "'a'", false, 1000},
      {1500, "'a'", true, 1000},
      {700, engine.long_text, true, 600},  // 700 × 2,000 bytes is more than 1 MiB
  };
  for (const auto& k : cases) {
    auto p = c.hub().Request("tools/call", {{"name", "query"}, {"arguments", {{"sql", series(k.rows, k.value)}}}}, 30s);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->message.contains("error")) << p->message.dump().substr(0, 300);
    std::string text = p->message["result"]["content"][0]["text"];
    Json r = Json::parse(text);
    EXPECT_EQ(r["truncated"], k.truncated) << k.rows;
    EXPECT_LE(r["rowCount"].get<int>(), k.max_rows) << k.rows;
    EXPECT_EQ(r["rowCount"], r["rows"].size());
    if (!k.truncated) {
      EXPECT_EQ(r["rowCount"], k.rows);
    }
    // Measures the answer's text as it was sent, so column names, quotes and brackets count
    // towards the mebibyte as well as the values.
    EXPECT_LE(text.size(), size_t{1} << 20) << k.rows;
  }
}

TEST_P(SqlConnectorTest, AStatementThatNeverEndsTimesOutAndServingGoesOn) {
  Connector c(Args({"--timeout", "2"}));
  ASSERT_TRUE(c.reg()) << c.process().err();
  Json r = c.Query(engine.endless);
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r["error"]["code"], -32000);
  EXPECT_EQ(r["error"]["message"], "Zeitüberschreitung: die Abfrage lief länger als 2 s und wurde abgebrochen");
  if (!engine.still_running.empty()) {
    // Polled, because the server may take a moment to end the statement after the answer is out.
    // Giving up on the client side alone would leave it running there for up to 600 s.
    EXPECT_TRUE(WaitUntil([&] {
      auto n = Direct(engine.still_running);
      return n.ok() && n->rows[0][0] == "0";
    })) << "the server no longer runs it";
  }
  // The connector has to work again after the abort, both for a new statement and for a ping that
  // needs no database.
  EXPECT_EQ(c.Query("SELECT 7 AS n")["rows"][0][0], "7");
  auto ping = c.hub().Request("ping", Json::object());
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->message.contains("result"));
}

// A signal during a call behind the gateway ends the process at once and the statement on the
// server with it, long before the call's own limit.
TEST_P(SqlConnectorTest, ASignalDuringACallEndsTheProcessAndTheStatement) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A limit of 600 s rules out that the connector's own timeout ends the call within the time
    // the test waits.
    Connector c(Args({"--timeout", "600"}));
    ASSERT_TRUE(c.reg()) << c.process().err();
    // Sent as an event without waiting for an answer, because the process is to be ended in the
    // middle of this call.
    c.hub().SendEvent(DumpCompact(Json{{"jsonrpc", "2.0"}, {"id", "lang"}, {"method", "tools/call"},
                                       {"params", {{"name", "query"}, {"arguments", {{"sql", engine.endless}}}}}}));
    // The signal has to arrive while the statement runs, so the test waits until the server lists
    // it. SQLite has no server to ask, so there the signal follows straight after the event.
    if (!engine.still_running.empty()) {
      ASSERT_TRUE(WaitUntil([&] {
        auto n = Direct(engine.still_running);
        return n.ok() && n->rows[0][0] != "0";
      })) << "the statement runs";
    }
    c.process().Signal(sig);
    EXPECT_EQ(c.process().Wait(testing::kStepLimit), 0) << c.process().err();
    if (!engine.still_running.empty()) {
      EXPECT_TRUE(WaitUntil([&] {
        auto n = Direct(engine.still_running);
        return n.ok() && n->rows[0][0] == "0";
      })) << "the server no longer runs it";
    }
  }
}

// Calls that arrive together take turns on the connector's one session.
TEST_P(SqlConnectorTest, CallsAtOnceTakeTurnsOnTheSession) {
  Connector c(Args());
  ASSERT_TRUE(c.reg()) << c.process().err();
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<Json> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = c.Query("SELECT " + std::to_string(i) + " AS n"); });
  for (auto& t : callers) t.join();
  // Each query selects its caller's index, so answers handed to the wrong caller would show up as
  // a different number.
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]["rows"][0][0], std::to_string(i)) << answers[i];
}

// Uses the engine's name as the test suffix, so a run is called …/sqlite instead of …/0 and can be
// filtered by engine.
INSTANTIATE_TEST_SUITE_P(Engines, SqlConnectorTest, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& p) { return p.param; });

TEST(SqlConnector, SqliteReadOnlyNeedsTheFileAndBadFlagsEndAtOnce) {
  kolm::testing::TempHome home;
  // Covers a missing file, missing or malformed flags and a database that cannot be reached. Each
  // has to end the process with exit code 1 and its own message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"sqlite-connector", "--dbpath", home.root() + "/fehlt.db"}, "die Datenbankdatei " + home.root() + "/fehlt.db gibt es nicht"},
      {{"sqlite-connector"}, "der Dateipfad fehlt (--dbpath)"},
      {{"postgres-connector", "--host", "127.0.0.1", "--port", "5432", "--dbname", "x", "--timeout", "0"},
       "--timeout erwartet Sekunden von 1 bis 3600, nicht 0"},
      {{"mssql-connector", "--host", "127.0.0.1", "--port", "abc"}, "die Verbindungsangaben sind ungültig"},
      {{"mssql-connector", "--host", "127.0.0.1", "--port", std::to_string(testing::ClosedPort()), "--password", "geheim-mssql"},
       "keine Verbindung zur Datenbank"},
      {{"redis-connector", "--db", "eins"}, "die Redis-Datenbanknummer ist ungültig"},
      {{"supabase-connector"}, "URL und API-Key werden gebraucht"},
      {{"mysql-connector", "--hots", "x"}, "unbekannte Option --hots"},
  };
  for (const auto& k : cases) {
    // No hub is started for this test, so the expected messages have to come from the flags or the
    // database and not from a registration.
    std::vector<std::string> args = {"--url", "http://127.0.0.1:1", "--api-key", kKey, "mcp", "kolm"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    KolmProcess kolm(KOLM_BIN, args);
    EXPECT_EQ(kolm.Wait(30s), 1) << k.args[0];
    EXPECT_NE(kolm.err().find(k.error), std::string::npos) << k.args[0] << ": " << kolm.err();
    // Checked in every round, although only the case with the closed port passes this password: a
    // failed connection must not repeat it in its message.
    EXPECT_EQ(kolm.err().find("geheim-mssql"), std::string::npos);
  }
}

// Name and value pairs, each ended by a NUL byte, as the application hands them over.
std::string SecretPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The explicit push_back keeps the NUL bytes as data: the pair "api-key" and "k" gives 7 + 1 + 1
  // + 1 = 10 bytes.
  std::string out;
  for (const auto& [name, value] : pairs) {
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  }
  return out;
}

// The application's form: the key and the password come through descriptor 3, so that the
// command line, which every local user can read, never holds them, not even before the tool
// could blank it.
TEST(SecretsFd, KeyAndPasswordThroughADescriptorReachHubAndDatabase) {
  KOLM_NEED_DB_SERVER(pg, "PG");
  McpGateway hub(kKey);
  hub.Start();
  auto pipe = PipeHolding(SecretPairs({{"api-key", kKey}, {"password", pg.password}}));
  ASSERT_TRUE(pipe.ok());
  // The read end of the pipe goes to the child, which is told to expect it as descriptor 3.
  // Neither the key nor the password is among the arguments.
  KolmProcess kolm(KOLM_BIN,
                   {"--secrets-fd", "3", "--url", hub.url(), "mcp", "kolm", "postgres-connector",
                    "--host", pg.host, "--port", pg.port, "--user", pg.user, "--dbname",
                    pg.database, "--sslmode", "disable"},
                   {}, *pipe);
  ::close(*pipe);
  ASSERT_TRUE(hub.WaitForRegister(1, 30s)) << kolm.err();
  std::string cmdline = Cmdline(kolm.pid());
  EXPECT_EQ(cmdline.find(kKey), std::string::npos);
  EXPECT_EQ(cmdline.find(pg.password), std::string::npos);
  auto p = hub.Request("tools/call", {{"name", "query"}, {"arguments", {{"sql", "SELECT 1 AS one"}}}}, 30s);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->message.contains("error")) << p->message;
  Json rows = Json::parse(p->message["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(rows["rows"], Json::parse(R"([["1"]])")) << "the password reached the server";
  EXPECT_EQ(kolm.err().find(pg.password), std::string::npos);
}

TEST(SecretsFd, BadHandOversEndAtOnce) {
  // The byte strings are given with their length, since a plain literal would end at its first
  // NUL. "cut value" has 9 of the 10 bytes of a complete pair and lacks the closing NUL; "name
  // without value" stops after 8. The later cases are well formed but name an option that the
  // command does not take from there.
  struct Case {
    const char* name;
    std::string fd;
    std::optional<std::string> bytes;  // nothing: descriptor 3 is not open
    std::vector<std::string> command;
    std::string error;
  } cases[] = {
      {"not a number", "drei", "", {"tunnel", "expose", "80"}, "der Wert von --secrets-fd ist keine Descriptor-Nummer über 2"},
      {"a standard stream", "0", "", {"tunnel", "expose", "80"}, "keine Descriptor-Nummer über 2"},
      {"not open", "3", std::nullopt, {"tunnel", "expose", "80"}, "die Geheimnisse aus Descriptor 3 sind nicht lesbar: Bad file descriptor"},
      {"cut value", "3", std::string("api-key\0k", 9), {"tunnel", "expose", "80"}, "die Geheimnisse aus Descriptor 3 sind unvollständig"},
      {"name without value", "3", std::string("api-key\0", 8), {"tunnel", "expose", "80"}, "sind unvollständig"},
      {"no secret flag", "3", SecretPairs({{"url", "http://x"}}), {"tunnel", "expose", "80"}, "unbekannte Option --url"},
      {"a password for a tunnel", "3", SecretPairs({{"api-key", "k"}, {"password", "geheim-fd"}}), {"tunnel", "expose", "80"}, "unbekannte Option --password"},
      {"a password for SQLite", "3", SecretPairs({{"password", "geheim-fd"}}), {"mcp", "kolm", "sqlite-connector", "--dbpath", "/x.db"}, "unbekannte Option --password"},
  };
  for (const auto& c : cases) {
    // Stays -1 when the case hands over nothing, so that the child finds no open descriptor 3.
    int fd = -1;
    if (c.bytes) {
      auto pipe = PipeHolding(*c.bytes);
      ASSERT_TRUE(pipe.ok());
      fd = *pipe;
    }
    std::vector<std::string> args = {"--secrets-fd", c.fd, "--url", "http://127.0.0.1:1"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    KolmProcess kolm(KOLM_BIN, args, {"AI_HUB_API_KEY="}, fd);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(kolm.Wait(30s), 1) << c.name;
    EXPECT_NE(kolm.err().find(c.error), std::string::npos) << c.name << ": " << kolm.err();
    // The message may name the refused option, but must not show the value that came with it.
    EXPECT_EQ(kolm.err().find("geheim-fd"), std::string::npos) << c.name;
  }
}

TEST(RedisConnector, ReadsNestedRepliesScansAndRefusesWrites) {
  KOLM_NEED_DB_SERVER(rd, "REDIS");
  // A database number of its own, because FLUSHDB empties the selected database at the start and
  // at the end of the test.
  const int dbn = 7;
  auto direct = db::RedisConn::Open({.host = rd.host, .port = std::stoi(rd.port), .password = rd.password, .db = dbn},
                                    db::After(10s));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  auto cmd = [&](std::vector<std::string> a) { return (*direct)->Command(a, db::After(10s)); };
  ASSERT_TRUE(cmd({"FLUSHDB"}).ok());
  ASSERT_TRUE(cmd({"SET", "kolm:s", "wert mit leer"}).ok());
  ASSERT_TRUE(cmd({"HSET", "kolm:h", "a", "1", "b", "2"}).ok());
  ASSERT_TRUE(cmd({"RPUSH", "kolm:l", "x", "y"}).ok());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cmd({"SET", "many:" + std::to_string(i), "v"}).ok());

  Connector c({"redis-connector", "--host", rd.host, "--port", rd.port, "--db", std::to_string(dbn), "--password",
               rd.password, "--timeout", "2"});
  ASSERT_TRUE(c.reg()) << c.process().err();
  EXPECT_EQ(Cmdline(c.process().pid()).find(rd.password), std::string::npos);
  auto list = c.hub().Request("tools/list", Json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->message["result"]["tools"].size(), 2u);

  // A command may come as one line or as a name with separate args; both forms of GET must give
  // the same reply. SELECT has a refusal of its own, since it would switch the session's database
  // for later calls.
  struct Case {
    Json arguments;
    Json reply;  // null: an error is expected
    std::string error;
  } cases[] = {
      {{{"command", "GET kolm:s"}}, "wert mit leer", ""},
      {{{"command", "GET"}, {"args", {"kolm:s"}}}, "wert mit leer", ""},
      {{{"command", "HGETALL kolm:h"}}, Json::array({"a", "1", "b", "2"}), ""},
      {{{"command", "LRANGE kolm:l 0 -1"}}, Json::array({"x", "y"}), ""},
      {{{"command", "SCAN 0 MATCH kolm:s"}}, nullptr, ""},  // nested: [cursor, [keys]]
      {{{"command", "HLEN kolm:h"}}, 2, ""},
      {{{"command", "GET fehlt"}}, nullptr, ""},
      {{{"command", "SET kolm:s neu"}}, nullptr, "im Nur-Lese-Modus sind nur lesende Befehle erlaubt (SET)"},
      {{{"command", "DEL kolm:s"}}, nullptr, "im Nur-Lese-Modus sind nur lesende Befehle erlaubt (DEL)"},
      {{{"command", "CONFIG GET requirepass"}}, nullptr, "im Nur-Lese-Modus sind nur lesende Befehle erlaubt (CONFIG)"},
      {{{"command", "FLUSHDB"}}, nullptr, "im Nur-Lese-Modus sind nur lesende Befehle erlaubt (FLUSHDB)"},
      {{{"command", "SELECT 0"}}, nullptr, "der Befehl SELECT ist hier nicht erlaubt"},
      {{{"command", "HGET kolm:s a"}}, nullptr, "Redis: WRONGTYPE Operation against a key holding the wrong kind of value"},
  };
  for (const auto& k : cases) {
    Json r = c.Call("redis_command", k.arguments);
    std::string what = k.arguments.dump();
    // The error text decides what is expected. GET on a missing key has none, so its null is
    // compared as the real reply.
    if (!k.error.empty()) {
      EXPECT_EQ(r["error"]["message"], k.error) << what;
      continue;
    }
    ASSERT_FALSE(r.contains("error")) << what << ": " << r;
    EXPECT_EQ(r["truncated"], false);
    // The cursor and the order of a SCAN depend on the server's internal table, so only the shape
    // is checked: a pair whose second element is a list.
    if (what.find("SCAN") != std::string::npos) {
      ASSERT_TRUE(r["reply"].is_array() && r["reply"].size() == 2u) << r;
      EXPECT_TRUE(r["reply"][1].is_array());
    } else {
      EXPECT_EQ(r["reply"], k.reply) << what;
    }
  }
  // Read over the direct connection: the refused SET and DEL must not have touched the value.
  EXPECT_EQ(cmd({"GET", "kolm:s"}).value(), "wert mit leer") << "nothing was written";

  // 30 keys match, so a limit of 10 gives 10 and reports the cut. Without a limit all 30 come
  // back, and the cursor "0" is how Redis marks a finished scan.
  Json scan = c.Call("redis_scan", {{"pattern", "many:*"}, {"limit", 10}});
  EXPECT_EQ(scan["keys"].size(), 10u) << scan;
  EXPECT_EQ(scan["truncated"], true);
  Json all = c.Call("redis_scan", {{"pattern", "many:*"}});
  EXPECT_EQ(all["keys"].size(), 30u) << all;
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["cursor"], "0");
  EXPECT_EQ(c.Call("redis_scan", {{"type", "hash"}})["keys"], Json::array({"kolm:h"}));

  // With writes allowed, a command that blocks for ever ends at the time limit.
  Connector w({"redis-connector", "--host", rd.host, "--port", rd.port, "--db", std::to_string(dbn), "--password",
               rd.password, "--timeout", "2", "--allow-write"});
  ASSERT_TRUE(w.reg()) << w.process().err();
  EXPECT_EQ(w.Call("redis_command", {{"command", "SET kolm:s neu"}})["reply"], "OK");
  // A BLPOP timeout of 0 means waiting without end, and nothing ever pushes to this list, so only
  // the connector's limit of 2 s can end the call.
  Json blocked = w.Call("redis_command", {{"command", "BLPOP kolm:leer 0"}});
  EXPECT_EQ(blocked["error"]["message"], "Zeitüberschreitung: der Befehl lief länger als 2 s und wurde abgebrochen");
  EXPECT_EQ(w.Call("redis_command", {{"command", "GET kolm:s"}})["reply"], "neu") << "it dials again";
  ASSERT_TRUE(cmd({"FLUSHDB"}).ok());
}

TEST(SupabaseConnector, SpeaksRestWithTheKeyAndOnlyReads) {
  testing::TestHub rest;
  const std::string key = "sb-secret-key";
  // The table list and the column details come from this description: two definitions make two
  // tables, and "required" decides whether a column may be null.
  Json openapi = Json::parse(R"J({"swagger":"2.0","definitions":{
      "people":{"required":["id"],"properties":{"id":{"type":"integer","format":"bigint","description":"Note:\nThis is a Primary Key.<pk/>"},
                                                "name":{"type":"string","format":"text"}}},
      "orders":{"properties":{"no":{"type":"integer","format":"integer"}}}}})J");
  rest.Answer("GET", "/rest/v1/", 200, openapi.dump());
  rest.On("GET", "/rest/v1/people", [](const testing::HubRequest& req, httplib::Response& res) {
    Json rows = Json::array();
    // The connector asks for one row more than it returns, to learn whether there are others:
    // 1,001 for its default of 1,000. This handler answers with 1,500 rows regardless, so the cut
    // to 1,000 has to happen in the connector.
    int n = req.target.find("limit=1001") != std::string::npos ? 1500 : 2;
    for (int i = 0; i < n; ++i) rows.push_back({{"id", i}, {"name", "p" + std::to_string(i)}});
    res.set_content(rows.dump(), "application/json");
  });
  // The base URL ends in a slash on purpose; the paths registered above have a single one, so the
  // connector must not double it.
  Connector c({"supabase-connector", "--supabase-url", rest.url() + "/", "--supabase-key", key});
  ASSERT_TRUE(c.reg()) << c.process().err();
  EXPECT_EQ(Cmdline(c.process().pid()).find(key), std::string::npos);

  Json tables = c.Call("list_tables", Json::object());
  EXPECT_EQ(tables["tables"].size(), 2u) << tables;
  Json people = c.Call("describe_table", {{"table", "people"}});
  // The type is taken from the format "bigint" rather than from "integer", and nullable is NO
  // because id is listed as required.
  EXPECT_EQ(people["columns"][0], Json::parse(R"J({"name":"id","type":"bigint","nullable":"NO","default":null,
                                                   "description":"Note:\nThis is a Primary Key.<pk/>"})J"));
  Json few = c.Call("query", {{"table", "people"}, {"select", "id,name"}, {"filter", "id=lt.2&order=id.asc"}, {"limit", 5}});
  // Numbers stay numbers here, unlike in the SQL connectors, whose values arrive as text.
  EXPECT_EQ(few, Json::parse(R"J({"columns":["id","name"],"rowCount":2,"rows":[[0,"p0"],[1,"p1"]],"truncated":false})J"));
  auto asked = rest.RequestsTo("/rest/v1/people");
  ASSERT_FALSE(asked.empty());
  // The limit of 5 is sent as 6, and the filter is passed through unescaped between select and
  // limit.
  EXPECT_EQ(asked[0].target, "/rest/v1/people?select=id,name&id=lt.2&order=id.asc&limit=6");
  EXPECT_EQ(asked[0].Header("apikey"), key);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer " + key);
  Json many = c.Call("query", {{"table", "people"}});
  EXPECT_EQ(many["rowCount"], 1000);
  EXPECT_EQ(many["truncated"], true);

  EXPECT_EQ(c.Call("query", {{"table", "people"}, {"method", "DELETE"}})["error"]["message"],
            "im Nur-Lese-Modus sind nur lesende Abfragen (GET) erlaubt");
  // A question mark in the table name would add parameters of the caller's choice to the URL, so
  // the name is checked before it becomes part of the path.
  EXPECT_EQ(c.Call("query", {{"table", "people?x=1"}})["error"]["message"], "der Name der Tabelle ist ungültig");
  // Goes through everything the server received, which shows that the DELETE was refused before it
  // was sent.
  for (const auto& r : rest.Requests()) EXPECT_EQ(r.method, "GET");
}

}  // namespace
}  // namespace kolm
