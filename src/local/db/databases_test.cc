// Connection tests against the real servers of tests/fixtures/db_servers.sh, a SQLite file, a
// silent and a refused port, and an in-process Supabase stand-in.
#include "local/db/databases.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "db/redis_conn.h"
#include "db/sql.h"
#include "db_servers.h"
#include "local/db/connector.h"
#include "local/db/testing/connection_peers.h"
#include "local/db/testing/fake_connector.h"

#include <sqlite3.h>

namespace kolm::local {
namespace {

using kolm::testing::DbServer;
using testing::FakeConnector;
using testing::RefusedPort;
using testing::SilentListener;

// The id comes from the engine name, so one server tested as "mysql" and as "mariadb" gets two
// separate records, mysql-1 and mariadb-1.
Profile FromServer(const std::string& engine, const DbServer& s) {
  return {.id = engine + "-1",
          .engine = engine,
          .host = s.host,
          .port = s.port,
          .user = s.user,
          .password = s.password,
          .database = s.database};
}

class DatabasesTest : public ::testing::Test {
 protected:
  // The temporary home is a member and so already exists when this runs; the state owner is built
  // inside it, with credentials held in memory.
  void SetUp() override {
    dir = std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
    dbs = std::make_unique<Databases>(*dir, DatabaseDeps{});
  }
  // Returns a copy of the record taken under the state lock; its shared pointers keep the
  // connection usable after the lock is released. The count comes first because operator[] on a
  // missing id would insert an empty record and change what later checks see.
  LiveConn Live(const std::string& id) {
    std::lock_guard lock(dir->mu);
    return DbOf(*dir).live.count(id) ? DbOf(*dir).live[id] : LiveConn{.detail = "<none>"};
  }
  std::string Failure(const std::string& id) {
    std::lock_guard lock(dir->mu);
    return DbOf(*dir).failed.count(id) ? DbOf(*dir).failed[id] : "<none>";
  }
  // Checks the form of a failed connection. rfind with position 0 matches only at the start, so
  // the message must begin with the prefix. An empty secret skips the search, since an empty
  // string is found at 0 in every text and the check would fail.
  void ExpectNoLink(const Result<std::string>& r, const std::string& secret) {
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind("keine Verbindung: ", 0), 0u) << m;
    if (!secret.empty()) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }

  kolm::testing::TempHome home;
  // Members are destroyed in reverse order: dbs goes before the state owner it was built on, and
  // the home goes last.
  std::unique_ptr<StateOwner> dir;
  std::unique_ptr<Databases> dbs;
};

TEST_F(DatabasesTest, PostgresWithSpecialPasswordAndWrongPassword) {
  KOLM_NEED_DB_SERVER(pg, "PG");
  // These characters have a meaning in a connection URI, so a login with them shows that the
  // password arrives intact. Without one of them the test would prove nothing about escaping.
  ASSERT_NE(pg.password.find_first_of("@:%"), std::string::npos) << "the fixture's password";
  Profile p = FromServer("postgres", pg);
  auto detail = dbs->Connect(kNever, p);
  ASSERT_TRUE(detail.ok()) << detail.error().message();
  EXPECT_EQ(detail->rfind("PostgreSQL ", 0), 0u) << *detail;
  EXPECT_LE(detail->size(), 80u);
  LiveConn live = Live(p.id);
  EXPECT_EQ(live.detail, *detail);
  ASSERT_TRUE(live.db);
  // A query shows that the stored handle works, not just that a record exists. The second column
  // checks that SQL NULL comes back as a cell without a value.
  auto rows = live.db->Run("SELECT current_user, NULL::text", kNever);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0], pg.user);
  EXPECT_FALSE(rows->rows[0][1]);

  // The server names the user in its refusal; a password equal to it is masked there too.
  p.password = pg.user;
  auto refused = dbs->Connect(kNever, p);
  // The quotes are part of the searched text. For a user named app, the server's "app" must be
  // gone and "••••" must stand in its place.
  ExpectNoLink(refused, "\"" + pg.user + "\"");
  EXPECT_NE(refused.error().message().find("\"••••\""), std::string::npos)
      << refused.error().message();
}

TEST_F(DatabasesTest, MariadbWithSpecialPasswordAndWrongPassword) {
  KOLM_NEED_DB_SERVER(my, "MARIADB");
  // Both engine names go to the same server, and the detail must name MariaDB under either of
  // them.
  for (const char* engine : {"mysql", "mariadb"}) {
    Profile p = FromServer(engine, my);
    auto detail = dbs->Connect(kNever, p);
    ASSERT_TRUE(detail.ok()) << engine << ": " << detail.error().message();
    EXPECT_NE(detail->find("MariaDB"), std::string::npos) << *detail;
    // Asks the server what holds for this session: the client character set must be utf8mb4, which
    // covers four-byte characters, and the database must be the profile's.
    auto rows = Live(p.id).db->Run("SELECT @@character_set_client, DATABASE()", kNever);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(rows->rows[0][0], "utf8mb4");
    EXPECT_EQ(rows->rows[0][1], my.database);
  }
  Profile p = FromServer("mariadb", my);
  p.password = my.user;
  auto refused = dbs->Connect(kNever, p);
  // This server puts names in single quotes where PostgreSQL uses double ones, so the masked form
  // is searched with single quotes.
  ExpectNoLink(refused, "'" + my.user + "'");
  EXPECT_NE(refused.error().message().find("'••••'"), std::string::npos)
      << refused.error().message();
}

TEST_F(DatabasesTest, RedisAuthSelectAndBadNumber) {
  KOLM_NEED_DB_SERVER(rd, "REDIS");
  // The blanks around the 3 must be dropped before the number is read; the CLIENT INFO check below
  // shows whether database 3 was really selected.
  Profile p{.id = "r1",
            .engine = "redis",
            .host = rd.host,
            .port = rd.port,
            .password = rd.password,
            .db = " 3 "};
  auto detail = dbs->Connect(kNever, p);
  ASSERT_TRUE(detail.ok()) << detail.error().message();
  EXPECT_EQ(*detail, "pong");
  LiveConn live = Live("r1");
  ASSERT_TRUE(live.redis);
  // CLIENT INFO describes the very connection that sends it. The spaces in the pattern below keep
  // a value such as db=30 from matching.
  auto info = live.redis->Command({"CLIENT", "INFO"}, db::After(std::chrono::seconds(2)));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_NE(info->find(" db=3 "), std::string::npos) << *info;

  p.password = "wrong-" + rd.password;
  ExpectNoLink(dbs->Connect(kNever, p), p.password);
  // With an empty password no AUTH is sent, and the server must still turn the connection down.
  // There is no secret to look for, so only the prefix is checked.
  p.password = "";
  ExpectNoLink(dbs->Connect(kNever, p), "");

  // The password is still empty, which alone would fail the connection. Getting the message about
  // the number instead shows that the number is judged first.
  p.db = "x";
  auto bad = dbs->Connect(kNever, p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "die Redis-Datenbanknummer ist ungültig");
}

TEST_F(DatabasesTest, SqliteIsCreatedOnFirstUse) {
  std::string path = home.root() + "/data/new.db";
  // SQLite creates a missing file but not a missing folder, so the folder is made here. The s3
  // case below leaves it out and gets a connection error.
  std::filesystem::create_directories(home.root() + "/data");
  auto detail = dbs->Connect(kNever, {.id = "s", .engine = "sqlite", .path = path});
  ASSERT_TRUE(detail.ok()) << detail.error().message();
  EXPECT_EQ(*detail, std::string(sqlite3_libversion()));
  EXPECT_TRUE(std::filesystem::exists(path));
  auto rows = Live("s").db->Run("CREATE TABLE t(x); INSERT INTO t VALUES (1)", kNever);
  EXPECT_TRUE(rows.ok());

  // A blank path is refused as a setting, so its message lacks the connection prefix.
  auto blank = dbs->Connect(kNever, {.id = "s2", .engine = "sqlite", .path = " "});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "der Dateipfad fehlt");
  auto missing_dir =
      dbs->Connect(kNever, {.id = "s3", .engine = "sqlite", .path = home.root() + "/no/x.db"});
  ExpectNoLink(missing_dir, "");
}

TEST_F(DatabasesTest, SettingsTheDriverRefuses) {
  // These are refused as settings, not as failed connections, so each message is compared whole
  // and has no prefix. 54x is not a number, and 70000 lies above 65535, the highest TCP port.
  struct {
    Profile p;
    const char* error;
  } cases[] = {
      {{.engine = "postgres", .port = "54x"}, "die Datenbank lässt sich nicht öffnen"},
      {{.engine = "mysql", .port = "70000"}, "die Datenbank lässt sich nicht öffnen"},
      {{.engine = "mssql", .encrypt = "sometimes"}, "die Datenbank lässt sich nicht öffnen"},
      {{.engine = ""}, "keine SQL-Datenbank"},
  };
  for (const auto& c : cases) {
    auto r = dbs->Connect(kNever, c.p);
    ASSERT_FALSE(r.ok()) << c.p.engine;
    EXPECT_EQ(r.error().message(), c.error) << c.p.engine;
  }
}

// SQL Server: no server here; a refused and a silent port both end within the 8-second bound.
TEST_F(DatabasesTest, SqlServerRefusedAndSilentPortEndWithinTheBound) {
  SilentListener silent;
  for (const std::string& port : {RefusedPort(), silent.port()}) {
    Profile p{
        .id = "m", .engine = "mssql", .host = "127.0.0.1", .port = port, .password = "ms-secret"};
    // kNever sets no limit from the caller, so only the driver's own bound can end the wait on the
    // silent port.
    auto r = dbs->Connect(kNever, p);
    ExpectNoLink(r, "ms-secret");
    // The kind of end, not its time: refused at once, or the bound ran out.
    const std::string& m = r.error().message();
    if (port == silent.port())
      EXPECT_EQ(m.rfind("keine Verbindung: Zeitüberschreitung", 0), 0u) << m;
    else
      EXPECT_NE(m.find("Connection refused"), std::string::npos) << m;
  }
}

// Every engine's wait ends at the caller's deadline, also when the peer accepts and stays silent.
TEST_F(DatabasesTest, SilentPortEndsAtTheCallersDeadline) {
  SilentListener silent;
  for (const char* engine : {"postgres", "mysql", "redis", "supabase"}) {
    // One profile serves all four engines: the first three use host and port, while supabase uses
    // the address and the key.
    Profile p{.id = engine,
              .engine = engine,
              .host = "127.0.0.1",
              .port = silent.port(),
              .url = "http://127.0.0.1:" + silent.port(),
              .api_key = "sb-key"};
    // 700 ms is shorter than the 8-second bound, so the caller's deadline is the one that comes
    // first.
    auto r = dbs->Connect(db::After(std::chrono::milliseconds(700)), p);
    ExpectNoLink(r, "sb-key");
    // A time-out, not a refusal.
    const std::string& m = r.error().message();
    // The health check passes on the HTTP client's own wording, which continues with the elapsed
    // time, so only its start can be compared. The other engines give one fixed text.
    if (std::string(engine) == "supabase")
      EXPECT_EQ(m.rfind("keine Verbindung: Operation timed out after ", 0), 0u) << m;
    else
      EXPECT_EQ(m, "keine Verbindung: Zeitüberschreitung") << engine;
  }
}

// Answers the health path on a thread of its own and remembers the two key headers of the last
// request. The handler runs on server threads while the test sets the status and reads the
// headers, so mu_ guards status_, apikey_ and auth_.
class SupabaseStandIn {
 public:
  SupabaseStandIn() {
    http_.Get("/auth/v1/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      apikey_ = req.get_header_value("apikey");
      auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content("{\"name\":\"GoTrue\"}", "application/json");
    });
    // Binding happens before the thread starts, so port_ is set by the time url() can be called.
    port_ = http_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The constructor then waits until the server reports that
    // it runs, so neither the first request nor an early stop() can come before it is listening.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();
  }
  ~SupabaseStandIn() {
    // stop() makes the listening call return; without it join() would wait forever, and a thread
    // still joinable at its destruction would end the process.
    http_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_status(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = s;
  }
  std::pair<std::string, std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return {apikey_, auth_};
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string apikey_, auth_;
};

TEST_F(DatabasesTest, SupabaseHealthCheck) {
  SupabaseStandIn hub;
  // Blanks and both trailing slashes must go before the health path is appended. If they stayed,
  // the request path would be ///auth/v1/health and would miss the registered route.
  Profile p{.id = "sb", .engine = "supabase", .url = " " + hub.url() + "// ", .api_key = "svc-key"};
  auto ok = dbs->Connect(kNever, p);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "erreichbar");
  EXPECT_EQ(hub.seen(), std::make_pair(std::string("svc-key"), std::string("Bearer svc-key")));
  LiveConn live = Live("sb");
  EXPECT_EQ(live.detail, "erreichbar");
  // Supabase keeps no open handle; its live record holds only the detail.
  EXPECT_FALSE(live.db);
  EXPECT_FALSE(live.redis);

  // The server did answer here, so the error names the status and doesn't carry the connection
  // prefix.
  hub.set_status(401);
  auto denied = dbs->Connect(kNever, p);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "Supabase antwortet mit Status 401");

  // An address of " / " has nothing left once blanks and slashes are removed, so it counts as
  // missing, just like the absent key in the second case. The third has both values but can't be
  // made into a request.
  struct {
    Profile p;
    const char* error;
  } cases[] = {
      {{.engine = "supabase", .url = " / ", .api_key = "k"}, "URL und API-Key werden gebraucht"},
      {{.engine = "supabase", .url = hub.url()}, "URL und API-Key werden gebraucht"},
      {{.engine = "supabase", .url = "::no address", .api_key = "k"},
       "die Supabase-Adresse ist ungültig"},
  };
  for (const auto& c : cases) {
    auto r = dbs->Connect(kNever, c.p);
    ASSERT_FALSE(r.ok()) << c.p.url;
    EXPECT_EQ(r.error().message(), c.error) << c.p.url;
  }
  ExpectNoLink(dbs->Connect(kNever, {.engine = "supabase",
                                     .url = "http://127.0.0.1:" + RefusedPort(),
                                     .api_key = "svc-key"}),
               "svc-key");
}

TEST_F(DatabasesTest, SaveKeepsSecretsAndRecordsTheOutcome) {
  std::string path = home.root() + "/keep.db";
  Profile p{.engine = "sqlite", .password = "first", .path = path, .api_key = "key"};
  // The profile is filled in through the argument: afterwards p itself carries the new
  // 16-character id, and its blank name has become the engine's.
  auto first = dbs->SaveAndConnect(kNever, p);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(p.id.size(), 16u);
  EXPECT_EQ(p.name, "sqlite");

  // Same id, no password, no key, and a path in a folder that doesn't exist. The connection
  // therefore fails, yet the new name must be saved and both secrets kept.
  Profile again{
      .id = p.id, .name = "renamed", .engine = "sqlite", .path = home.root() + "/no/x.db"};
  auto second = dbs->SaveAndConnect(kNever, again);
  EXPECT_FALSE(second.ok());
  {
    // The block releases the lock before SaveAndConnect is called again below.
    std::lock_guard lock(dir->mu);
    const Profile& saved = DbSavedOf(dir->file).profiles.at(p.id);
    EXPECT_EQ(saved.password, "first") << "an empty password keeps the saved one";
    EXPECT_EQ(saved.api_key, "key");
    EXPECT_EQ(saved.name, "renamed");
    EXPECT_EQ(DbOf(*dir).failed.at(p.id), second.error().message());
  }

  // An unknown engine is refused before anything is stored, so the count at the end is still the
  // one profile from above.
  Profile unknown{.engine = "oracle"};
  auto refused = dbs->SaveAndConnect(kNever, unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "diese Datenbank ist nicht bekannt");
  std::lock_guard lock(dir->mu);
  EXPECT_EQ(DbSavedOf(dir->file).profiles.size(), 1u);
}

TEST_F(DatabasesTest, UnwritableStateFileUndoesTheProfileUntested) {
  // The configuration folder's place is taken by a file, so no folder can be made there.
  std::ofstream(home.root() + "/blocked") << "x";
  // The state owner was already built in SetUp, so the test relies on the folder being looked up
  // when the file is saved.
  setenv("XDG_CONFIG_HOME", (home.root() + "/blocked").c_str(), 1);
  Profile p{.id = "w", .engine = "sqlite", .path = home.root() + "/w.db"};
  auto r = dbs->SaveAndConnect(kNever, p);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  // A SQLite connection would have created this file, so its absence shows that no connection was
  // tried.
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/w.db")) << "not tested";
  std::lock_guard lock(dir->mu);
  EXPECT_EQ(DbSavedOf(dir->file).profiles.count("w"), 0u) << "not saved, so not kept";
  EXPECT_EQ(DbOf(*dir).live.count("w"), 0u);
  EXPECT_EQ(DbOf(*dir).failed.count("w"), 0u);
}

TEST_F(DatabasesTest, NewTestAndDisconnectEndTheOldConnector) {
  // The fake connector is put straight into the live record, so kills can be counted without
  // starting a process.
  auto old = std::make_shared<FakeConnector>();
  {
    std::lock_guard lock(dir->mu);
    DbOf(*dir).live["s"] = LiveConn{.mcp = old, .detail = "3.0 · MCP aktiv"};
  }
  Profile p{.id = "s", .engine = "sqlite", .path = home.root() + "/c.db"};
  // The new record must come without a connector, and the old one must be killed exactly once.
  ASSERT_TRUE(dbs->Connect(kNever, p).ok());
  EXPECT_EQ(old->kills(), 1);
  EXPECT_FALSE(Live("s").mcp);

  auto second = std::make_shared<FakeConnector>();
  {
    std::lock_guard lock(dir->mu);
    DbOf(*dir).live["s"].mcp = second;
    DbOf(*dir).failed["s"] = "alt";
  }
  // Disconnect has to clear both maps, the live record and the error, besides killing the
  // connector.
  dbs->Disconnect("s");
  EXPECT_EQ(second->kills(), 1);
  EXPECT_EQ(Live("s").detail, "<none>");
  EXPECT_EQ(Failure("s"), "<none>");
  // A blank id names no profile; the call must simply return.
  dbs->Disconnect("  ");
}

// Two tests of one profile at once: the one that ends last leaves its record.
TEST_F(DatabasesTest, ConcurrentTestsOfOneProfile) {
  // The threads share p by reference, so all of them are joined before it goes out of scope.
  Profile p{.id = "c", .engine = "sqlite", .path = home.root() + "/same.db"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(dbs->Connect(kNever, p).ok()); });
  for (auto& t : threads) t.join();
  LiveConn live = Live("c");
  ASSERT_TRUE(live.db);
  EXPECT_EQ(live.detail, std::string(sqlite3_libversion()));
}

TEST(DbStateTest, AnnotateProfile) {
  kolm::testing::TempHome home;
  StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
  {
    // The lock is released before AnnotateProfile is called, as that function takes no lock from
    // its caller; the Locked variant is the one for callers holding it.
    std::lock_guard lock(d.mu);
    DbOf(d).live["live"] = LiveConn{.detail = "pong"};
    DbOf(d).live["empty"] = LiveConn{.detail = ""};
  }
  // The three cases: an existing detail gets the note after " · ", an empty detail becomes the
  // note alone, and a profile without a live record gets it as its error.
  AnnotateProfile(d, "live", "MCP aktiv");
  AnnotateProfile(d, "empty", "Hinweis");
  AnnotateProfile(d, "other", "kaputt");
  std::lock_guard lock(d.mu);
  EXPECT_EQ(DbOf(d).live["live"].detail, "pong · MCP aktiv");
  EXPECT_EQ(DbOf(d).live["empty"].detail, "Hinweis");
  EXPECT_EQ(DbOf(d).failed["other"], "kaputt");
  EXPECT_EQ(DbOf(d).failed.count("live"), 0u);
}

}  // namespace
}  // namespace kolm::local
