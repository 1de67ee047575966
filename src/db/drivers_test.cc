// The driver interface as the companion tool uses it too: rows and NULLs, statement errors, the
// version query, binary values, the row limit, time-outs, and the session that is replaced once it
// is too old.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "db/redis_conn.h"
#include "db/sql.h"
#include "db_servers.h"

namespace kolm::db {
namespace {

// Reckoned anew at each call, so every statement gets five seconds of its own.
Deadline Soon() {
  return After(std::chrono::seconds(5));
}

// select must give one row with the columns a, b and c holding 1, "zwei ü" and NULL. A failed
// ASSERT leaves only this helper; the calling test goes on with its next step.
void ExpectRowsAndErrors(SqlConn& conn, const std::string& select) {
  auto rows = conn.Run(select, Soon());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->columns.size(), 3u);
  EXPECT_EQ(rows->columns[0], "a");
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "1");
  EXPECT_EQ(rows->rows[0][1], "zwei ü");
  EXPECT_FALSE(rows->rows[0][2]) << "NULL";
  // Misspelt on purpose, so that the statement is refused as a syntax error.
  auto bad = conn.Run("SELEKT 1", Soon());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().message().empty());
  // The session is still usable after a failed statement.
  EXPECT_TRUE(conn.Run(select, Soon()).ok());
  auto version = ServerVersion(conn, Soon());
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_FALSE(version->empty());
}

// A statement past its deadline ends with the time-out's text and kind, through both calls; each
// call has a session of its own, as a session past its deadline is not used again.
void ExpectTimeOut(const std::function<Result<std::unique_ptr<SqlConn>>()>& open,
                   const std::string& endless) {
  for (bool one : {false, true}) {
    auto conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // Set after the session is open, so the 300 ms cover the statement alone. endless has to run
    // well beyond that.
    const Deadline d = After(std::chrono::milliseconds(300));
    auto r = one ? (*conn)->RunOne(endless, 10, false, d) : (*conn)->Run(endless, d);
    ASSERT_FALSE(r.ok()) << (one ? "RunOne" : "Run");
    EXPECT_EQ(r.error().message(), kTimedOut);
    EXPECT_EQ(r.error().code(), ErrorCode::kTimedOut);
  }
}

// Binary values come back as hex text in every driver, and RunOne stops at its row limit.
void ExpectBinaryAndRowLimit(SqlConn& conn, const std::string& binary, const std::string& three) {
  for (bool one : {false, true}) {
    auto rows = one ? conn.RunOne(binary, 5, false, Soon()) : conn.Run(binary, Soon());
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->rows.size(), 1u);
    // The zero byte would cut the value short if it were handled as a C string, and FF can't occur
    // in valid UTF-8, so only a conversion that knows the length and the binary type gives this
    // text.
    EXPECT_EQ(rows->rows[0][0], "\\x00ff41");
    EXPECT_FALSE(rows->more);
  }
  struct Case {
    size_t max_rows;
    size_t rows;
    bool more;
  };
  // The statement gives three rows. A limit of exactly 3 must not report more, while a limit of 2
  // must; a limit of 0 returns no row but still tells that there are some.
  for (const Case& c : {Case{5, 3, false}, Case{3, 3, false}, Case{2, 2, true}, Case{0, 0, true}}) {
    auto rows = conn.RunOne(three, c.max_rows, false, Soon());
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The column is described even when the limit lets no row through.
    EXPECT_EQ(rows->columns.size(), 1u) << c.max_rows;
    EXPECT_EQ(rows->rows.size(), c.rows) << c.max_rows;
    EXPECT_EQ(rows->more, c.more) << c.max_rows;
    // Row i holds i + 1, so the rows kept are the first ones, in order.
    for (size_t i = 0; i < rows->rows.size(); ++i) EXPECT_EQ(rows->rows[i][0], std::to_string(i + 1));
  }
}

TEST(DriversTest, SqliteRowsErrorsAndVersion) {
  // Declared before the session, so it is destroyed after it and the folder goes only once the
  // database is closed.
  testing::TempHome home;
  auto conn = OpenSql({.driver = SqlDriver::kSqlite, .path = home.root() + "/d.db"}, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
  ExpectBinaryAndRowLimit(**conn, "SELECT X'00ff41'",
                          "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 ORDER BY 1");
  // The recursion has no end condition and count(*) gives no row before its input ends, so nothing
  // but the deadline stops this statement.
  ExpectTimeOut([&] { return OpenSql({.driver = SqlDriver::kSqlite, .path = home.root() + "/d.db"}, Soon()); },
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                "SELECT count(*) FROM c");
}

TEST(DriversTest, PostgresRowsErrorsAndVersion) {
  KOLM_NEED_DB_SERVER(pg, "PG");
  ConnParams target{.driver = SqlDriver::kPostgres,
                    .uri = "postgres://" + pg.user + "@" + pg.host + ":" + pg.port + "/" +
                           pg.database + "?sslmode=disable"};
  // The password travels outside the URI here: the URI form is the profile layer's business.
  setenv("PGPASSWORD", pg.password.c_str(), 1);
  auto conn = OpenSql(target, Soon());
  // Removed before the check, as a failed ASSERT leaves the test at once and the password would
  // stay in the environment of the tests that follow.
  unsetenv("PGPASSWORD");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
  ExpectBinaryAndRowLimit(**conn, "SELECT '\\x00ff41'::bytea", "SELECT generate_series(1, 3)");
  ExpectTimeOut(
      [&] {
        // The variable is gone after the first open, so it has to be set again for each session
        // that ExpectTimeOut asks for.
        setenv("PGPASSWORD", pg.password.c_str(), 1);
        auto c = OpenSql(target, Soon());
        unsetenv("PGPASSWORD");
        return c;
      },
      "SELECT pg_sleep(30)");
}

TEST(DriversTest, MariadbRowsErrorsAndVersion) {
  KOLM_NEED_DB_SERVER(my, "MARIADB");
  ConnParams target{.driver = SqlDriver::kMysql,
                    .host = my.host,
                    .port = my.port,
                    .user = my.user,
                    .password = my.password,
                    .database = my.database};
  // The password is a field of target here, so the same parameters serve the later sessions
  // without touching the environment.
  auto conn = OpenSql(target, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ExpectRowsAndErrors(**conn, "SELECT 1 AS a, 'zwei ü' AS b, NULL AS c");
  ExpectBinaryAndRowLimit(**conn, "SELECT X'00ff41'", "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
  ExpectTimeOut([&] { return OpenSql(target, Soon()); }, "SELECT SLEEP(30)");
}

TEST(DriversTest, RedisCommands) {
  KOLM_NEED_DB_SERVER(rd, "REDIS");
  auto conn = RedisConn::Open(
      {.host = rd.host, .port = std::stoi(rd.port), .password = rd.password, .db = 5}, Soon());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The value holds a space and the CR LF that ends lines in the Redis protocol; it must come back
  // whole, neither split into arguments nor cut at the line end.
  EXPECT_EQ((*conn)->Command({"SET", "kolm:drivers", "a b\r\nc"}, Soon()).value(), "OK");
  EXPECT_EQ((*conn)->Command({"GET", "kolm:drivers"}, Soon()).value(), "a b\r\nc");
  // DEL answers with the number of keys removed, an integer that Command gives as text. It also
  // leaves the database without the test's key.
  EXPECT_EQ((*conn)->Command({"DEL", "kolm:drivers"}, Soon()).value(), "1");
  auto bad = (*conn)->Command({"NOSUCHCOMMAND"}, Soon());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("unknown command"), std::string::npos);
  // Nothing fills this list, so the server would hold the command for 30 seconds; the deadline of
  // 300 ms comes first.
  auto blocked = (*conn)->Reply({"BLPOP", "kolm:drivers:never", "30"},
                                After(std::chrono::milliseconds(300)));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), kTimedOut);
  EXPECT_EQ(blocked.error().code(), ErrorCode::kTimedOut);
  // The reply to the abandoned command could still arrive and be taken for the answer to the next
  // one, so the connection must count as broken.
  EXPECT_TRUE((*conn)->broken());
}

TEST(DriversTest, HandleReplacesAnOldSession) {
  testing::TempHome home;
  ConnParams target{.driver = SqlDriver::kSqlite, .path = home.root() + "/h.db"};
  // A temporary table lives as long as its session.
  const char* probe = "SELECT count(*) FROM sqlite_temp_master";
  SqlHandle kept(target);
  ASSERT_TRUE(kept.Run("CREATE TEMP TABLE t(x)", Soon()).ok());
  // The default age limit keeps the session between the two calls, so the probe still finds the
  // one temporary table.
  EXPECT_EQ(kept.Run(probe, Soon())->rows[0][0], "1");

  // With a limit of zero the session is too old by its next use. The probe then runs in a new one,
  // which has no temporary tables, and counts 0.
  SqlHandle aged(target, std::chrono::minutes(0));
  ASSERT_TRUE(aged.Run("CREATE TEMP TABLE t(x)", Soon()).ok());
  EXPECT_EQ(aged.Run(probe, Soon())->rows[0][0], "0") << "a new session for every use";
}

TEST(DriversTest, ParamsTheDriversRefuse) {
  // A port that only starts with digits must be refused, not read as 12.
  EXPECT_FALSE(CheckParams({.driver = SqlDriver::kPostgres, .uri = "postgres://h:12ab/db"}).ok());
  EXPECT_FALSE(
      CheckParams({.driver = SqlDriver::kPostgres, .uri = "postgres://h/db?nosuch=1"}).ok());
  // An empty password after the colon is allowed.
  EXPECT_TRUE(CheckParams({.driver = SqlDriver::kPostgres, .uri = "postgres://u:@h:5432/db"}).ok());
  EXPECT_FALSE(CheckParams({.driver = SqlDriver::kMysql, .port = "-1"}).ok());
  // The port is the same in this line and the next, so the encrypt value alone decides: "yes" is
  // refused and "strict" is accepted.
  EXPECT_FALSE(CheckParams({.driver = SqlDriver::kMssql, .port = "1433", .encrypt = "yes"}).ok());
  EXPECT_TRUE(CheckParams({.driver = SqlDriver::kMssql, .port = "1433", .encrypt = "strict"}).ok());
}

}  // namespace
}  // namespace kolm::db
