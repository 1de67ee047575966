/*
 * Runs the SQL guard's functions over tables of statement texts and compares the exact result,
 * down to the German refusal text. Each row names a dialect where the answer depends on one,
 * because the same characters can be a string, a comment or code in different databases. The cases
 * go from splitting off one statement, through finding control words, to the combined refusal of a
 * read-only connector. No database is involved; the functions are called on plain text.
 */
#include "tool/connectors/sql_guard.h"

#include <gtest/gtest.h>

namespace kolm::connectors {
namespace {

// Semicolons inside strings, dollar quotes, quoted names and comments must not split the
// statement. Only what follows the closing ";" is dropped: "; -- fertig" goes, while the MySQL "#
// ; kommentar" stays because no ";" stands outside it. In the third row $1 is a parameter and must
// not open a dollar quote.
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
    // ASSERT leaves the test at once, so *r is not read when the guard refused the text.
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
  // The second row has no blank between EXEC and "(", and the sixth shows that a word after a dot
  // is a column name. In the third row WAITFOR is passed over and ROLLBACK is the word reported.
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

// What a read-only transaction lets through, however it is written; plain reads stay allowed.
TEST(ReadOnlyRefusal, FindsWhatTheReadOnlyTransactionLetsThrough) {
  // The construct is the spelling the refusal uses, not the one in the statement:
  // PG_ADVISORY_LOCK_SHARED is reported as pg_advisory_lock. The U& row is refused for the escape
  // syntax itself, since \005f stands for "_" and would hide pg_cancel_backend from a search by
  // name.
  struct Case {
    Dialect d;
    std::string sql, construct;  // empty: allowed
  } cases[] = {
      {Dialect::kMysql, "SELECT 1 INTO OUTFILE '/tmp/x'", "INTO OUTFILE"},
      {Dialect::kMysql, "SELECT * FROM t INTO/**/DUMPFILE '/tmp/x'", "INTO DUMPFILE"},
      {Dialect::kMysql, "SELECT `GET_LOCK`('a', 0)", "GET_LOCK"},
      {Dialect::kMysql, "shutdown", "SHUTDOWN"},
      {Dialect::kMysql, "# Kommentar\nKILL 42", "KILL"},
      {Dialect::kMysql, "/*!50000 KILL */ 42", "KILL"},
      {Dialect::kMysql, "/*M! FLUSH */ TABLES WITH READ LOCK", "FLUSH"},
      {Dialect::kMysql, "/*!COMMIT*/", "COMMIT"},
      {Dialect::kMysql, "SELECT name FROM t WHERE id = 1 FOR UPDATE", ""},
      {Dialect::kMysql, "SELECT RELEASE_LOCK('a')", ""},
      {Dialect::kPostgres, "SELECT lo_export(16385, '/tmp/x')", "lo_export"},
      {Dialect::kPostgres, "select PG_ADVISORY_LOCK_SHARED(1)", "pg_advisory_lock"},
      {Dialect::kPostgres, "SELECT \"pg_catalog\".\"pg_terminate_backend\"(42)", "pg_terminate_backend"},
      {Dialect::kPostgres, "SELECT U&\"pg\\005fcancel_backend\"(42)", "U&\"…\""},
      {Dialect::kPostgres, "SELECT query_to_xml('select pg_reload' || '_conf()', true, false, '')", "query_to_xml"},
      {Dialect::kPostgres, "SELECT pg_advisory_xact_lock(1)", ""},
      {Dialect::kPostgres, "SELECT * FROM pg_stat_activity", ""},
      {Dialect::kSqlite, "SELECT 'lo_export', 'outfile'", ""},
  };
  for (const auto& c : cases) {
    std::string r = ReadOnlyRefusal(c.sql, c.d);
    if (c.construct.empty()) {
      EXPECT_EQ(r, "") << c.sql;
    } else if (c.construct == "COMMIT") {
      EXPECT_EQ(r, "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (COMMIT)") << c.sql;
    } else {
      EXPECT_EQ(r, "im Nur-Lese-Modus ist " + c.construct + " nicht erlaubt (eine Nur-Lese-Transaktion hält es nicht auf)")
          << c.sql;
    }
  }
}

}  // namespace
}  // namespace kolm::connectors
