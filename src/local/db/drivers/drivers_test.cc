// The driver interface as the companion tool uses it too: rows and NULLs, statement errors, the
// version query, and the session that is replaced once it is too old.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "db_servers.h"
#include "local/db/drivers/redis_conn.h"
#include "local/db/drivers/sql.h"

namespace kolm::db {
namespace {

// Each call starts a fresh five seconds, so one slow statement does not eat into the time of the
// next.
Deadline Soon() {
  return After(std::chrono::seconds(5));
}

// The select must yield one row with the columns a, b and c holding 1, "zwei ü" and NULL. A failed
// ASSERT leaves only this helper and not the calling test, so callers run it as their last step.
void ExpectRowsAndErrors(SqlConn& conn, const std::string& select) {
  auto rows = conn.Run(select, Soon());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->columns.size(), 3u);
  EXPECT_EQ(rows->columns[0], "a");
  ASSERT_EQ(rows->rows.size(), 1u);
  // The number 1 comes back as the text "1", whichever driver ran the statement.
  EXPECT_EQ(rows->rows[0][0], "1");
  EXPECT_EQ(rows->rows[0][1], "zwei ü");
  EXPECT_FALSE(rows->rows[0][2]) << "NULL";
  // The misspelt keyword makes the server or library reject the statement itself, so this covers
  // statement errors and not connection errors.
  auto bad = conn.Run("SELEKT 1", Soon());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().message().empty());
  // The session is still usable after a failed statement.
  EXPECT_TRUE(conn.Run(select, Soon()).ok());
  auto version = ServerVersion(conn, Soon());
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_FALSE(version->empty());
}

TEST(DriversTest, SqliteRowsErrorsAndVersion) {
  testing::TempHome home;
  // The file does not exist yet in the fresh home; opening it has to work all the same.
  auto conn = OpenSql({.driver = SqlDriver::kSqlite, .path = home.root() + "/d.db"}, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
}

TEST(DriversTest, PostgresRowsErrorsAndVersion) {
  KOLM_NEED_DB_SERVER(pg, "PG");
  ConnSpec spec{.driver = SqlDriver::kPostgres,
                .uri = "postgres://" + pg.user + "@" + pg.host + ":" + pg.port + "/" + pg.database +
                       "?sslmode=disable"};
  // The password travels outside the URI here: the URI form is the profile layer's business.
  setenv("PGPASSWORD", pg.password.c_str(), 1);
  auto conn = OpenSql(spec, Soon());
  // The variable is cleared before the assertion, so a failed open does not leave the password in
  // the environment for later tests.
  unsetenv("PGPASSWORD");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
}

TEST(DriversTest, MariadbRowsErrorsAndVersion) {
  KOLM_NEED_DB_SERVER(my, "MARIADB");
  ConnSpec spec{.driver = SqlDriver::kMysql,
                .host = my.host,
                .port = my.port,
                .user = my.user,
                .password = my.password,
                .database = my.database};
  auto conn = OpenSql(spec, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
}

TEST(DriversTest, RedisCommands) {
  KOLM_NEED_DB_SERVER(rd, "REDIS");
  // RedisSpec takes the port as a number, hence std::stoi, which throws if the fixture's value is
  // not numeric.
  auto conn = RedisConn::Open(
      {.host = rd.host, .port = std::stoi(rd.port), .password = rd.password, .db = 5}, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The space and the line break show that each argument travels as one unit: a command joined
  // with spaces or ended by the first CRLF would not bring this value back.
  EXPECT_EQ((*conn)->Command({"SET", "kolm:drivers", "a b\r\nc"}, Soon()).value(), "OK");
  EXPECT_EQ((*conn)->Command({"GET", "kolm:drivers"}, Soon()).value(), "a b\r\nc");
  // DEL answers with the integer count of removed keys, seen here as the text "1"; it also leaves
  // the database without the test key.
  EXPECT_EQ((*conn)->Command({"DEL", "kolm:drivers"}, Soon()).value(), "1");
  auto bad = (*conn)->Command({"NOSUCHCOMMAND"}, Soon());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("unknown command"), std::string::npos);
}

TEST(DriversTest, HandleReplacesAnOldSession) {
  testing::TempHome home;
  ConnSpec spec{.driver = SqlDriver::kSqlite, .path = home.root() + "/h.db"};
  // A temporary table lives as long as its session.
  const char* probe = "SELECT count(*) FROM sqlite_temp_master";
  // With the default age limit both calls share one session, so the probe still counts the one
  // temporary table.
  SqlHandle kept(spec);
  ASSERT_TRUE(kept.Run("CREATE TEMP TABLE t(x)", Soon()).ok());
  EXPECT_EQ(kept.Run(probe, Soon())->rows[0][0], "1");

  // An age limit of zero makes any session too old at its next use. The table is created in the
  // first session and the probe runs in a second, which counts 0. Both handles use the same file,
  // but temporary tables are not stored in it.
  SqlHandle aged(spec, std::chrono::minutes(0));
  ASSERT_TRUE(aged.Run("CREATE TEMP TABLE t(x)", Soon()).ok());
  EXPECT_EQ(aged.Run(probe, Soon())->rows[0][0], "0") << "a new session for every use";
}

TEST(DriversTest, SpecsTheDriversRefuse) {
  // The port "12ab" starts with digits but is not a number, so reading just the leading 12 would
  // wrongly pass.
  EXPECT_FALSE(CheckSpec({.driver = SqlDriver::kPostgres, .uri = "postgres://h:12ab/db"}).ok());
  EXPECT_FALSE(CheckSpec({.driver = SqlDriver::kPostgres, .uri = "postgres://h/db?nosuch=1"}).ok());
  // An empty password after the colon must stay valid, as SqlParams builds this form for a profile
  // without a password.
  EXPECT_TRUE(CheckSpec({.driver = SqlDriver::kPostgres, .uri = "postgres://u:@h:5432/db"}).ok());
  EXPECT_FALSE(CheckSpec({.driver = SqlDriver::kMysql, .port = "-1"}).ok());
  // The two mssql specs differ only in encrypt, so the refusal of "yes" is down to that value and
  // not to the port.
  EXPECT_FALSE(CheckSpec({.driver = SqlDriver::kMssql, .port = "1433", .encrypt = "yes"}).ok());
  EXPECT_TRUE(CheckSpec({.driver = SqlDriver::kMssql, .port = "1433", .encrypt = "strict"}).ok());
}

}  // namespace
}  // namespace kolm::db
