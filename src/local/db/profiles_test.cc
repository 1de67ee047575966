/*
 * Feeds hand-written profiles to the engine defaults, the SQL parameters, the connector commands
 * and the text helpers, and compares the results with literal values. The defaults come first
 * because the other two steps build on them: a profile that names just its engine already yields a
 * full connection URI or argument list. A designated initializer leaves the fields it doesn't name
 * empty, so each case shows exactly what was saved. The last test covers two helpers from
 * databases.h that prepare text for display.
 */
#include "local/db/profiles.h"

#include <gtest/gtest.h>

#include "local/db/databases.h"

namespace kolm::local {
namespace {

// Blank means empty or whitespace alone. A default goes into a blank field that the engine uses;
// fields it does not use keep their saved bytes.
TEST(ProfilesTest, DefaultsFillOnlyBlankFieldsOfTheEngine) {
  Profile pg = WithDefaults({.id = "a", .name = "only a name", .engine = "postgres"});
  EXPECT_EQ(pg.host, "localhost");
  EXPECT_EQ(pg.port, "5432");
  EXPECT_EQ(pg.user, "postgres");
  EXPECT_EQ(pg.database, "postgres");
  EXPECT_EQ(pg.ssl_mode, "disable");
  EXPECT_EQ(pg.encrypt, "") << "not a PostgreSQL field";

  // The host loses its outer blanks and tab, while the password keeps both spaces, since a space
  // may be part of a secret.
  Profile trimmed = WithDefaults({.engine = "mysql", .host = "  db.local \t", .password = " pw "});
  EXPECT_EQ(trimmed.host, "db.local");
  EXPECT_EQ(trimmed.password, " pw ") << "secrets stay exactly as saved";
  EXPECT_EQ(trimmed.database, "mysql");

  // A port of one space counts as blank, so it becomes 1433.
  Profile ms = WithDefaults({.engine = "mssql", .port = " "});
  EXPECT_EQ(ms.port, "1433");
  EXPECT_EQ(ms.user, "sa");
  EXPECT_EQ(ms.database, "master");
  EXPECT_EQ(ms.encrypt, "disable");

  Profile redis = WithDefaults({.engine = "redis", .user = " u "});
  EXPECT_EQ(redis.db, "0");
  EXPECT_EQ(redis.port, "6379");
  EXPECT_EQ(redis.user, " u ") << "Redis has no user field";

  // A path may really begin or end with a space, so it is not trimmed; the host is no SQLite field
  // and stays as it was.
  Profile sqlite = WithDefaults({.engine = "sqlite", .host = " h ", .path = " /x.db "});
  EXPECT_EQ(sqlite.host, " h ");
  EXPECT_EQ(sqlite.path, " /x.db ");
  EXPECT_FALSE(IsKnownEngine("Postgres"));
  EXPECT_TRUE(IsKnownEngine("mariadb"));
}

TEST(ProfilesTest, SqlParamsPerEngine) {
  // Every part holds a character that would split the URI if left raw: "a@b" becomes a%40b, and
  // "p@ss:w%rd/?" becomes p%40ss%3Aw%25rd%2F%3F. The space in the database name must be %20, not a
  // plus sign. The IPv6 host gets brackets so that its colons can't be read as the start of the
  // port.
  auto pg = SqlParams({.engine = "postgres",
                       .host = "::1",
                       .user = "a@b",
                       .password = "p@ss:w%rd/?",
                       .database = "my db"});
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg->driver, db::SqlDriver::kPostgres);
  EXPECT_EQ(pg->uri, "postgres://a%40b:p%40ss%3Aw%25rd%2F%3F@[::1]:5432/my%20db?sslmode=disable");
  auto nopw = SqlParams({.engine = "postgres"});
  EXPECT_EQ(nopw->uri, "postgres://postgres:@localhost:5432/postgres?sslmode=disable")
      << "the password part is always there";

  // MySQL and MariaDB share one driver and get separate fields instead of a URI, so "p@:%" must
  // arrive unescaped.
  auto my = SqlParams({.engine = "mariadb", .host = " h ", .user = "u", .password = "p@:%"});
  ASSERT_TRUE(my.ok());
  EXPECT_EQ(my->driver, db::SqlDriver::kMysql);
  EXPECT_EQ(my->host, "h");
  EXPECT_EQ(my->port, "3306");
  EXPECT_EQ(my->password, "p@:%");
  EXPECT_EQ(my->database, "mysql");
  EXPECT_EQ(my->charset, "utf8mb4");
  EXPECT_EQ(my->connect_timeout.count(), 10);
  EXPECT_EQ(my->read_timeout.count(), 90);
  EXPECT_EQ(my->write_timeout.count(), 90);

  auto ms = SqlParams({.engine = "mssql", .encrypt = "true"});
  EXPECT_EQ(ms->driver, db::SqlDriver::kMssql);
  EXPECT_EQ(ms->database, "master");
  EXPECT_EQ(ms->encrypt, "true");

  // The leading space survives here too, as the path would otherwise name another file.
  auto lite = SqlParams({.engine = "sqlite", .path = " /tmp/a.db"});
  EXPECT_EQ(lite->path, " /tmp/a.db");

  // A path of blanks fails as missing although paths are otherwise taken as they are. An empty
  // engine and Redis get the same answer, because neither belongs to an SQL driver.
  struct {
    Profile p;
    const char* error;
  } failures[] = {
      {{.engine = "sqlite", .path = "  "}, "der Dateipfad fehlt"},
      {{.engine = ""}, "keine SQL-Datenbank"},
      {{.engine = "redis"}, "keine SQL-Datenbank"},
  };
  for (const auto& f : failures) {
    auto s = SqlParams(f.p);
    ASSERT_FALSE(s.ok()) << f.p.engine;
    EXPECT_EQ(s.error().message(), f.error);
  }
}

TEST(ProfilesTest, ConnectorArgumentsPerEngine) {
  using Args = std::vector<std::string>;
  using Secrets = std::map<std::string, std::string>;
  // Flags are compared in order, secrets as a separate map. An empty password gives no entry at
  // all, a set one appears in the map and not among the arguments. Fields that the connector takes
  // no flag for are dropped: ssl_mode for MariaDB, the password for SQLite.
  struct {
    Profile p;
    Args args;
    Secrets secrets;
  } cases[] = {
      {{.engine = "postgres"},
       {"postgres-connector", "--host", "localhost", "--port", "5432", "--user", "postgres",
        "--dbname", "postgres", "--sslmode", "disable"},
       {}},
      {{.engine = "postgres", .host = " h ", .password = " pw", .ssl_mode = "require"},
       {"postgres-connector", "--host", "h", "--port", "5432", "--user", "postgres", "--dbname",
        "postgres", "--sslmode", "require"},
       {{"password", " pw"}}},
      {{.engine = "mariadb", .password = "x", .ssl_mode = "require"},
       {"mysql-connector", "--host", "localhost", "--port", "3306", "--user", "root", "--dbname",
        "mysql"},
       {{"password", "x"}}},
      {{.engine = "mysql", .database = "shop"},
       {"mysql-connector", "--host", "localhost", "--port", "3306", "--user", "root", "--dbname",
        "shop"},
       {}},
      {{.engine = "mssql", .password = "pw"},
       {"mssql-connector", "--host", "localhost", "--port", "1433", "--user", "sa", "--database",
        "master", "--encrypt", "disable"},
       {{"password", "pw"}}},
      {{.engine = "redis", .port = "6380", .db = "2"},
       {"redis-connector", "--host", "localhost", "--port", "6380", "--db", "2"},
       {}},
      {{.engine = "redis", .password = "r"},
       {"redis-connector", "--host", "localhost", "--port", "6379", "--db", "0"},
       {{"password", "r"}}},
      {{.engine = "sqlite", .password = "unused", .path = " /a b.db"},
       {"sqlite-connector", "--dbpath", " /a b.db"},
       {}},
      {{.engine = "supabase", .url = "https://x.supabase.co/", .api_key = "k"},
       {"supabase-connector", "--supabase-url", "https://x.supabase.co/"},
       {{"supabase-key", "k"}}},
  };
  for (const auto& c : cases) {
    auto command = ConnectorArgs(c.p);
    // Stops the test on a failed result, since the lines below dereference it.
    ASSERT_TRUE(command.ok()) << c.p.engine;
    EXPECT_EQ(command->args, c.args) << c.p.engine;
    EXPECT_EQ(command->secrets, c.secrets) << c.p.engine;
  }
  auto none = ConnectorArgs({.engine = "oracle"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "für diese Datenbank gibt es keinen MCP-Connector");
}

TEST(ProfilesTest, ScrubAndVersionLine) {
  // The empty secret must be skipped: an empty string matches at every position of the text.
  EXPECT_EQ(Scrub("user pw failed: pw", {"pw", ""}), "user •••• failed: ••••");
  // Matches don't overlap: "aaaa" holds "aa" twice, and each is replaced by four bullets, which
  // makes eight. The mask's length thus doesn't follow the secret's length.
  EXPECT_EQ(Scrub("aaaa", {"aa"}), "••••••••");
  EXPECT_EQ(Scrub("nothing", {}), "nothing");
  EXPECT_EQ(Scrub("k1 and k2", {"k1", "k2"}), "•••• and ••••");

  std::string mssql =
      "  Microsoft SQL Server 2022 (RTM-CU12) (KB5033663) - 16.0.4115.5 (X64) \n\tMar  4 2024 "
      "08:56:10 \n\tCopyright (C) 2022 Microsoft Corporation\n";
  EXPECT_EQ(VersionLine(mssql),
            "Microsoft SQL Server 2022 (RTM-CU12) (KB5033663) - 16.0.4115.5 (X64)");
  std::string longer(100, 'v');
  // The line is capped at 80 bytes, so 100 letters lose their last 20.
  EXPECT_EQ(VersionLine(longer).size(), 80u);
  // Trimming gives "x\ny" and the cut at the line break leaves "x"; cutting first would leave a
  // blank line.
  EXPECT_EQ(VersionLine(" \n x\ny"), "x") << "trimmed before it is cut";
}

}  // namespace
}  // namespace kolm::local
