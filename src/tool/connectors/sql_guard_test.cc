#include "tool/connectors/sql_guard.h"

#include <gtest/gtest.h>

namespace kolm::connectors {
namespace {

TEST(SingleStatement, AcceptsOneStatementWhateverItHoldsInside) {
  struct Case {
    Dialect d;
    std::string sql, want;
  } cases[] = {
      {Dialect::kPostgres, "SELECT 1;", "SELECT 1"},
      {Dialect::kPostgres, "  select ';' as x ; -- fertig\n", "select ';' as x"},
      {Dialect::kPostgres, "SELECT $$a; b$$, $t$;$t$, $1", "SELECT $$a; b$$, $t$;$t$, $1"},
      {Dialect::kPostgres, "SELECT E'\\'; DROP', 'it''s;'", "SELECT E'\\'; DROP', 'it''s;'"},
      {Dialect::kPostgres, "SELECT /* a /* b; */ c; */ 1", "SELECT /* a /* b; */ c; */ 1"},
      {Dialect::kMysql, "SELECT 'a\\'; b', `x;y` FROM t # ; kommentar", "SELECT 'a\\'; b', `x;y` FROM t # ; kommentar"},
      {Dialect::kMssql, "SELECT [a;b] FROM t;;", "SELECT [a;b] FROM t"},
      {Dialect::kSqlite, "SELECT \"x;\" FROM [t;]", "SELECT \"x;\" FROM [t;]"},
  };
  for (const auto& c : cases) {
    auto r = SingleStatement(c.sql, c.d);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SingleStatement, RefusesStackedEmptyAndUnclosed) {
  struct Case {
    Dialect d;
    std::string sql, error;
  } cases[] = {
      {Dialect::kPostgres, "COMMIT; DROP TABLE t", "je Aufruf ist genau eine Anweisung erlaubt"},
      {Dialect::kPostgres, "SELECT 1; SELECT 2;", "je Aufruf ist genau eine Anweisung erlaubt"},
      {Dialect::kMysql, "SELECT 1; /*! DROP TABLE t */", "je Aufruf ist genau eine Anweisung erlaubt"},
      {Dialect::kMssql, "SELECT 1; --\nDELETE FROM t", "je Aufruf ist genau eine Anweisung erlaubt"},
      // In PostgreSQL a backslash does not end a plain string: the quote closes it.
      {Dialect::kPostgres, "SELECT 'a\\'; DROP TABLE t; --'", "je Aufruf ist genau eine Anweisung erlaubt"},
      {Dialect::kSqlite, " ;; -- nichts", "die Anweisung ist leer"},
      {Dialect::kPostgres, "SELECT 'offen", "die Anweisung ist unvollständig (eine Zeichenkette oder ein Kommentar endet nicht)"},
      {Dialect::kPostgres, "SELECT $a$ ; ", "die Anweisung ist unvollständig (eine Zeichenkette oder ein Kommentar endet nicht)"},
  };
  for (const auto& c : cases) {
    auto r = SingleStatement(c.sql, c.d);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().message(), c.error) << c.sql;
  }
}

TEST(ControlsTheSession, FindsTransactionAndSessionStatements) {
  for (const char* s : {"COMMIT", "  /* x */ rollback", "SET default_transaction_read_only = off", "begin",
                        "PRAGMA query_only = 0", "COPY t TO PROGRAM 'x'", "start transaction"})
    EXPECT_TRUE(ControlsTheSession(s)) << s;
  for (const char* s : {"SELECT 1", "(SELECT 1)", "WITH a AS (SELECT 1) SELECT * FROM a", "EXPLAIN SELECT 1"})
    EXPECT_FALSE(ControlsTheSession(s)) << s;
}

// SQL Server needs no ";" between statements, so a read-only batch is searched as a whole.
TEST(ControlWordAnywhere, FindsControlWordsOutsideQuotesAndComments) {
  struct Case {
    std::string sql, word;
  } cases[] = {
      {"SELECT 1 COMMIT DROP TABLE t", "COMMIT"},
      {"SELECT * FROM t\nEXEC('DROP TABLE t')", "EXEC"},
      {"select 1 waitfor delay '0:0:1' rollback", "ROLLBACK"},
      {"SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'y')", "OPENROWSET"},
      {"SELECT [commit], 'rollback', N'exec' FROM t -- commit\n/* set */", ""},
      {"SELECT t.commit, t.[set] FROM t", ""},
      {"WITH a AS (SELECT 1 AS x) SELECT x FROM a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlWordAnywhere(c.sql, Dialect::kMssql), c.word) << c.sql;
}

}  // namespace
}  // namespace kolm::connectors
