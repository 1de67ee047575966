/*
 * Checks SQL text before it is sent: first that it holds exactly one statement, then, for
 * read-only use, that it does nothing a read-only session would not stop. It is no parser; the
 * scans step over quotes and comments by the rules of the dialect and compare words with fixed
 * lists. SingleStatement has to run first, because the later checks count on text whose quotes and
 * comments are closed. The read-only checks answer with an empty string when they have no
 * objection. No state is kept between calls.
 */
#include "tool/connectors/sql_guard.h"

#include <cctype>

#include "base/text.h"

namespace kolm::connectors {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips the quoted text that starts at s[i] (the opening quote); returns the index after it,
// or npos when it never closes. Doubled quotes stay inside; backslashes escape where the
// dialect says so.
size_t SkipQuoted(std::string_view s, size_t i, char close, bool backslash) {
  // For 'it''s' the quote at index 3 is followed by another, so both are skipped and the result is
  // 7, just behind the last quote. A backslash as the last character moves j past the end and
  // counts as unclosed.
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (backslash && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == close) {
      if (j + 1 < s.size() && s[j + 1] == close && close != ']') {
        ++j;
        continue;
      }
      // SQL Server writes a closing bracket inside a name twice: [a]]b] is one name, and the
      // result is 6.
      if (close == ']' && j + 1 < s.size() && s[j + 1] == ']') {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// A PostgreSQL dollar quote: $tag$ … $tag$.
size_t SkipDollar(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  // Only the dollar sign is stepped over here, so the digits of the parameter are scanned as
  // ordinary content.
  if (j >= s.size() || s[j] != '$') return i + 1;  // a parameter like $1, not a quote
  // A tag cannot start with a digit, so $1$ opens no quote.
  if (j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) return i + 1;
  // The tag includes both dollar signs and must come back exactly. In $$a;b$$ it is $$, found
  // again at index 5, and the result is 7, so the semicolon inside ends no statement.
  std::string_view tag = s.substr(i, j - i + 1);
  size_t end = s.find(tag, j + 1);
  return end == std::string_view::npos ? std::string_view::npos : end + tag.size();
}

// A block comment; PostgreSQL nests them.
size_t SkipBlock(std::string_view s, size_t i, bool nested) {
  // The opening marker at i raises depth to 1. Without nesting, later opening markers are ignored
  // and the first closing one ends the comment; with nesting, each needs its own.
  int depth = 0;
  for (size_t j = i; j + 1 < s.size(); ++j) {
    if (s[j] == '/' && s[j + 1] == '*') {
      if (depth == 0 || nested) ++depth;
      ++j;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      if (--depth == 0) return j + 2;
      ++j;
    }
  }
  return std::string_view::npos;
}

// MySQL runs the text of "/*! … */" and "/*M! … */" (optionally with a version number) as code:
// the markers blanked out, that code is what a keyword check must see.
std::string MysqlCode(std::string_view s) {
  std::string out(s);
  for (size_t at = out.find("/*"); at != std::string::npos; at = out.find("/*", at + 1)) {
    size_t j = at + 2;
    if (j < out.size() && (out[j] == 'M' || out[j] == 'm')) ++j;
    // An ordinary comment stays as it is, for FirstKeyword to skip.
    if (j >= out.size() || out[j] != '!') continue;
    ++j;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
    for (size_t k = at; k < j; ++k) out[k] = ' ';
  }
  return out;
}

}  // namespace

Result<std::string> SingleStatement(std::string_view sql, Dialect d) {
  const Error unclosed("die Anweisung ist unvollständig (eine Zeichenkette oder ein Kommentar endet nicht)");
  size_t i = 0;
  // With SELECT ';' ; -- x the first semicolon lies in a quote and is stepped over, the second is
  // recorded, and the comment after it is no content. The result is SELECT ';'.
  size_t end_of_first = std::string_view::npos;  // where the first ";" stands
  bool content = false, content_after = false;
  while (i < sql.size()) {
    char c = sql[i];
    size_t next = i + 1;
    bool is_content = true;
    if (c == '\'') {
      // PostgreSQL reads backslash escapes only in strings with an E in front. Treating them the
      // wrong way would misplace the end of the string, and with it which semicolons count.
      bool bs = d == Dialect::kMysql || (d == Dialect::kPostgres && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e'));
      next = SkipQuoted(sql, i, '\'', bs);
    } else if (c == '"') {
      next = SkipQuoted(sql, i, '"', d == Dialect::kMysql);
    } else if (c == '`' && (d == Dialect::kMysql || d == Dialect::kSqlite)) {
      next = SkipQuoted(sql, i, '`', false);
    } else if (c == '[' && (d == Dialect::kMssql || d == Dialect::kSqlite)) {
      next = SkipQuoted(sql, i, ']', false);
    } else if (c == '$' && d == Dialect::kPostgres) {
      next = SkipDollar(sql, i);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A line comment at the end of the text needs no line break; it ends with the text and is
      // not unclosed.
      next = sql.find('\n', i);
      next = next == std::string_view::npos ? sql.size() : next + 1;
      is_content = false;
    } else if (c == '#' && d == Dialect::kMysql) {
      next = sql.find('\n', i);
      next = next == std::string_view::npos ? sql.size() : next + 1;
      is_content = false;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // MySQL runs "/*! … */" as code: such a comment counts as content.
      is_content = d == Dialect::kMysql && i + 2 < sql.size() && sql[i + 2] == '!';
      next = SkipBlock(sql, i, d == Dialect::kPostgres);
    } else if (c == ';') {
      // Only the first semicolon marks the end, so further ones do no harm: SELECT 1;; is still
      // one statement.
      if (end_of_first == std::string_view::npos) end_of_first = i;
      is_content = false;
    } else if (IsSpace(c)) {
      is_content = false;
    }
    // Catches the npos of every skip function in one place, before it could become the next
    // position.
    if (next == std::string_view::npos) return unclosed;
    if (is_content) {
      if (end_of_first == std::string_view::npos)
        content = true;
      else
        content_after = true;
    }
    i = next;
  }
  // Spaces, semicolons and ordinary comments alone leave content false.
  if (!content) return Error("die Anweisung ist leer");
  if (content_after) return Error("je Aufruf ist genau eine Anweisung erlaubt");
  return Trim(sql.substr(0, end_of_first == std::string_view::npos ? sql.size() : end_of_first));
}

std::string FirstKeyword(std::string_view s) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (IsSpace(s[i]) || s[i] == '(')) ++i;
    // No statement starts with "#": it can only be a MySQL comment.
    if (s.substr(i, 2) == "--" || s.substr(i, 1) == "#") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) return "";
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      // Nesting is on for every dialect, since this function is not told which one it has.
      size_t e = SkipBlock(s, i, true);
      if (e == std::string_view::npos) return "";
      i = e;
      continue;
    }
    break;
  }
  size_t j = i;
  while (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  return ToUpperAscii(s.substr(i, j - i));
}

bool ControlsTheSession(std::string_view statement) {
  static const char* const kWords[] = {"BEGIN",  "START", "COMMIT", "ROLLBACK", "END",   "ABORT", "SAVEPOINT",
                                       "RELEASE", "SET",  "RESET",  "PRAGMA",   "ATTACH", "DETACH", "USE",
                                       "LOCK",   "UNLOCK", "PREPARE", "EXECUTE", "DEALLOCATE", "DISCARD",
                                       "HANDLER", "DO", "CALL", "EXEC", "GO", "LOAD", "VACUUM", "COPY"};
  std::string k = FirstKeyword(statement);
  for (const char* w : kWords)
    if (k == w) return true;
  return false;
}

// T-SQL needs no semicolon between statements, so SELECT 1 COMMIT passes SingleStatement as one
// and only a look at every word finds the COMMIT. Words in quotes, brackets and comments are
// stepped over.
std::string ControlWordAnywhere(std::string_view s, Dialect d) {
  static const char* const kWords[] = {"COMMIT",   "ROLLBACK", "BEGIN",   "SAVE",        "EXEC",
                                       "EXECUTE",  "GO",       "USE",     "SET",         "DBCC",
                                       "KILL",     "SHUTDOWN", "BACKUP",  "RESTORE",     "RECONFIGURE",
                                       "BULK",     "OPENROWSET", "OPENDATASOURCE", "OPENQUERY",
                                       "SP_EXECUTESQL", "XP_CMDSHELL", "REVERT", "GRANT", "DENY", "REVOKE"};
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t next = i + 1;
    if (c == '\'') {
      next = SkipQuoted(s, i, '\'', d == Dialect::kMysql);
    } else if (c == '"') {
      next = SkipQuoted(s, i, '"', d == Dialect::kMysql);
    } else if (c == '[' && (d == Dialect::kMssql || d == Dialect::kSqlite)) {
      next = SkipQuoted(s, i, ']', false);
    } else if (c == '`' && (d == Dialect::kMysql || d == Dialect::kSqlite)) {
      next = SkipQuoted(s, i, '`', false);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      next = s.find('\n', i);
      next = next == std::string_view::npos ? s.size() : next + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      next = SkipBlock(s, i, d == Dialect::kPostgres || d == Dialect::kMssql);
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#') {
      size_t j = i;
      // The signs @, # and $ belong to the word, so a variable @set or a temporary table #use does
      // not match SET or USE. Digits start no word, so the COMMIT in 1COMMIT is still found.
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                              s[j] == '@' || s[j] == '#' || s[j] == '$'))
        ++j;
      std::string word = ToUpperAscii(s.substr(i, j - i));
      // A name after a dot is a column or object name (t.commit), not a keyword.
      bool qualified = i > 0 && s[i - 1] == '.';
      if (!qualified)
        for (const char* w : kWords)
          if (word == w) return word;
      next = j;
    }
    if (next == std::string_view::npos) return "";  // unclosed: SingleStatement refuses it
    i = next;
  }
  return "";
}

std::string BeyondReadOnly(std::string_view statement, Dialect d) {
  // Found in a read-only transaction of the server, checked against it.
  static const char* const kMysqlNames[][2] = {
      {"outfile", "INTO OUTFILE"}, {"dumpfile", "INTO DUMPFILE"}, {"get_lock", "GET_LOCK"}};
  // Compared as a whole with the first keyword only, so a column named flush is not refused.
  static const char* const kMysqlStatements[] = {"KILL",  "SHUTDOWN", "RESTART", "FLUSH",  "PURGE",
                                                 "BACKUP", "CACHE",   "CHANGE",  "STOP",   "BINLOG",
                                                 "XA",    "ANALYZE",  "CLONE",   "IMPORT", "INSTALL",
                                                 "UNINSTALL"};
  // Matched as parts of the text, so a short entry covers a family: pg_file_ also finds
  // pg_file_write, and replication_slot every function with that in its name.
  static const char* const kPostgresNames[] = {
      "lo_export",          "pg_advisory_lock",   "pg_try_advisory_lock", "pg_terminate_backend",
      "pg_cancel_backend",  "pg_reload_conf",     "pg_rotate_logfile",    "pg_switch_wal",
      "pg_switch_xlog",     "pg_create_restore_point", "pg_backup_start",  "pg_backup_stop",
      "pg_start_backup",    "pg_stop_backup",     "pg_stat_reset",        "replication_slot",
      "pg_replication_origin", "pg_logical_emit_message", "pg_log_backend_memory_contexts",
      "pg_promote",         "pg_wal_replay_",     "pg_file_",             "pg_stat_statements_reset",
      // These run a query given as text, where the names above could hide.
      "query_to_xml",       "ts_stat",            "ts_rewrite",           "dblink"};
  // The names are searched in the whole text, strings and comments included. SELECT 'outfile' is
  // therefore refused on MySQL, although it writes nothing.
  const std::string lower = ToLowerAscii(statement);
  if (d == Dialect::kMysql) {
    for (const auto& n : kMysqlNames)
      if (lower.find(n[0]) != std::string::npos) return n[1];
    std::string first = FirstKeyword(MysqlCode(statement));
    for (const char* w : kMysqlStatements)
      if (first == w) return first;
  }
  if (d == Dialect::kPostgres) {
    for (const char* n : kPostgresNames)
      if (lower.find(n) != std::string::npos) return n;
    // A name written with Unicode escapes (U&"…") would pass by the look above.
    if (lower.find("u&\"") != std::string::npos) return "U&\"…\"";
  }
  return "";
}

std::string ReadOnlyRefusal(std::string_view statement, Dialect d) {
  const std::string code = d == Dialect::kMysql ? MysqlCode(statement) : std::string(statement);
  if (ControlsTheSession(code))
    return "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (" + FirstKeyword(code) + ")";
  if (d == Dialect::kMssql) {
    std::string w = ControlWordAnywhere(statement, d);
    if (!w.empty()) return "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (" + w + ")";
  }
  // Gets the original statement, since BeyondReadOnly does the blanking for MySQL itself. It comes
  // last, so a statement that also controls the session is refused for that reason.
  std::string beyond = BeyondReadOnly(statement, d);
  if (!beyond.empty())
    return "im Nur-Lese-Modus ist " + beyond + " nicht erlaubt (eine Nur-Lese-Transaktion hält es nicht auf)";
  return "";
}

}  // namespace kolm::connectors
