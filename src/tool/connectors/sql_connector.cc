/*
 * Runs SQL for four database engines behind one set of tools: a free query, a table list and a
 * table description. A factory per engine fills an SqlEngine with connection data, session setup,
 * catalog queries and the statements that open and close a read-only transaction; SqlConnector
 * then works from that data, with few engine-specific steps of its own. Every statement passes
 * through Run, which takes a turn, opens the session if needed and drops it when its state is in
 * doubt. Results become JSON within row and byte limits, and error texts from the driver are
 * masked before they leave.
 */
#include "tool/connectors/sql_connector.h"

#include <filesystem>

#include "base/text.h"

namespace kolm::connectors {

namespace {

constexpr char kCancelled[] = "der Aufruf wurde abgebrochen";

// libpq's keyword form needs no percent-encoding: values in single quotes, ' and \ escaped.
std::string PgValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    // The value a'b\c becomes 'a\'b\\c'. An unescaped quote would end the value early, and the
    // rest would be read as further connection keywords.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Mask(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would match at every position, and the loop below would keep inserting
    // masks.
    if (s.empty()) continue;
    // The mask is four characters of three bytes each in UTF-8, so the search goes on 12 bytes
    // further. Searching the inserted mask again could loop forever on a secret that occurs in it.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 12))
      text.replace(at, s.size(), "••••");
  }
  return text;
}

// "schema.table" or "table"; quoted names are taken as they stand inside their quotes.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  std::string t = Trim(name);
  auto unquote = [](std::string s) {
    if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '`' && s.back() == '`') ||
                          (s.front() == '[' && s.back() == ']')))
      return s.substr(1, s.size() - 2);
    return s;
  };
  size_t dot = t.find('.');
  // The quote test keeps a dot inside one quoted name: "a.b" is a table without a schema, while
  // "s"."t" contains the sequence "." and is split. sales.orders gives sales and orders; orders
  // alone gives an empty schema, which the describe queries replace by the session's default where
  // they use one.
  if (dot == std::string::npos || (t.front() == '"' && t.back() == '"' && t.find("\".\"") == std::string::npos))
    return {"", unquote(t)};
  return {unquote(t.substr(0, dot)), unquote(t.substr(dot + 1))};
}

// Keys are given by position, not taken from the result's column names. Each engine's catalog
// query must therefore select its columns in the order of the names that ListTables and
// DescribeTable pass in.
Json Objects(const db::SqlRows& rows, const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& r : rows.rows) {
    Json o = Json::object();
    for (size_t i = 0; i < names.size() && i < r.size(); ++i)
      o[names[i]] = r[i] ? Json(*r[i]) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Doubles quotes, so O'Brien becomes 'O''Brien'. MySQL by default also treats a backslash as an
// escape, so there it is doubled as well; in the other dialects doubling it would change the
// value. The N prefix makes SQL Server read the text as Unicode.
std::string SqlLiteral(const std::string& text, Dialect d) {
  std::string out = d == Dialect::kMssql ? "N'" : "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\' && d == Dialect::kMysql) out += '\\';
    out += c;
  }
  return out + "'";
}

Result<SqlEngine> PostgresEngine(const std::string& host, const std::string& port, const std::string& user,
                                 const std::string& password, const std::string& dbname,
                                 const std::string& sslmode) {
  SqlEngine e;
  e.label = "PostgreSQL";
  e.dialect = Dialect::kPostgres;
  e.params.driver = db::SqlDriver::kPostgres;
  e.params.uri = "host=" + PgValue(host) + " port=" + PgValue(port) + " user=" + PgValue(user) +
                 " password=" + PgValue(password) + " dbname=" + PgValue(dbname) +
                 " sslmode=" + PgValue(sslmode.empty() ? "disable" : sslmode) +
                 " application_name='kolm'";
  // Binary values in the one form every engine answers them in, whatever the server's default.
  e.setup = {"SET bytea_output = 'hex'"};
  // Sets the default for later transactions of the session, so it also holds outside the one that
  // begin_read_only opens around each statement.
  e.read_only_setup = {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"};
  e.begin_read_only = "START TRANSACTION READ ONLY";
  e.end_read_only = "ROLLBACK";
  e.list_tables =
      "SELECT table_schema, table_name, table_type FROM information_schema.tables "
      "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY 1, 2";
  // An empty schema means the session's current one. Names are compared as stored text: PostgreSQL
  // folds unquoted names to lower case when a table is created, so a table created as Orders is
  // found as orders.
  e.describe = [](const std::string& schema, const std::string& table) {
    return "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
           "WHERE table_schema = " +
           (schema.empty() ? std::string("current_schema()") : SqlLiteral(schema, Dialect::kPostgres)) +
           " AND table_name = " + SqlLiteral(table, Dialect::kPostgres) + " ORDER BY ordinal_position";
  };
  // Scrubbed masks these values in driver messages; a further credential in the parameters needs
  // an entry here too.
  e.secrets = {password};
  // The check's own message is not passed on: the password is part of the uri here, and this error
  // does not go through Scrubbed.
  if (Status s = db::CheckParams(e.params); !s.ok())
    return Error("die Verbindungsangaben sind ungültig");
  return e;
}

// The connection data goes into separate fields, so unlike the PostgreSQL string it needs no
// quoting here.
Result<SqlEngine> MysqlEngine(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& dbname) {
  SqlEngine e;
  e.label = "MySQL";
  e.dialect = Dialect::kMysql;
  e.params.driver = db::SqlDriver::kMysql;
  e.params.host = host;
  e.params.port = port;
  e.params.user = user;
  e.params.password = password;
  e.params.database = dbname;
  // Every later transaction of the session is read-only too, also after an implicit commit.
  e.read_only_setup = {"SET SESSION TRANSACTION READ ONLY"};
  e.begin_read_only = "START TRANSACTION READ ONLY";
  e.end_read_only = "ROLLBACK";
  // DATABASE() is NULL in a session without a default database; the comparison then matches
  // nothing and the list is empty.
  e.list_tables =
      "SELECT table_schema, table_name, table_type FROM information_schema.tables "
      "WHERE table_schema = DATABASE() ORDER BY 1, 2";
  e.describe = [](const std::string& schema, const std::string& table) {
    // column_type carries the full type, such as varchar(255), where data_type would only say
    // varchar.
    return "SELECT column_name, column_type, is_nullable, column_default FROM information_schema.columns "
           "WHERE table_schema = " +
           (schema.empty() ? std::string("DATABASE()") : SqlLiteral(schema, Dialect::kMysql)) +
           " AND table_name = " + SqlLiteral(table, Dialect::kMysql) + " ORDER BY ordinal_position";
  };
  e.secrets = {password};
  if (Status s = db::CheckParams(e.params); !s.ok())
    return Error("die Verbindungsangaben sind ungültig: " + s.message());
  return e;
}

Result<SqlEngine> MssqlEngine(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& database,
                              const std::string& encrypt) {
  SqlEngine e;
  e.label = "SQL Server";
  e.dialect = Dialect::kMssql;
  e.params.driver = db::SqlDriver::kMssql;
  e.params.host = host;
  e.params.port = port;
  e.params.user = user;
  e.params.password = password;
  e.params.database = database;
  e.params.encrypt = encrypt.empty() ? "disable" : encrypt;
  // SQL Server has no read-only transaction: every batch runs in one that is rolled back.
  e.read_only_setup = {"SET IMPLICIT_TRANSACTIONS OFF"};
  e.begin_read_only = "BEGIN TRANSACTION";
  // The statement itself may have ended the transaction, and a ROLLBACK with none open is an error
  // in SQL Server; hence the count is tested first.
  e.end_read_only = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
  e.list_tables =
      "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY 1, 2";
  e.describe = [](const std::string& schema, const std::string& table) {
    return "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS "
           "WHERE TABLE_SCHEMA = " +
           (schema.empty() ? std::string("SCHEMA_NAME()") : SqlLiteral(schema, Dialect::kMssql)) +
           " AND TABLE_NAME = " + SqlLiteral(table, Dialect::kMssql) + " ORDER BY ORDINAL_POSITION";
  };
  e.secrets = {password};
  if (Status s = db::CheckParams(e.params); !s.ok())
    return Error("die Verbindungsangaben sind ungültig: " + s.message());
  return e;
}

Result<SqlEngine> SqliteEngine(const std::string& path, bool read_only) {
  if (Trim(path).empty()) return Error("der Dateipfad fehlt (--dbpath)");
  std::error_code ec;
  // Only read-only mode insists on an existing file. Through ec, a path that cannot be examined
  // counts as missing instead of throwing.
  if (read_only && !std::filesystem::exists(path, ec))
    return Error("die Datenbankdatei " + path + " gibt es nicht");
  SqlEngine e;
  e.label = "SQLite";
  e.dialect = Dialect::kSqlite;
  e.params.driver = db::SqlDriver::kSqlite;
  e.params.path = path;
  // Opened read-only, and query_only on top.
  e.params.read_only = read_only;
  // begin_read_only stays empty for SQLite, so Run does not put a transaction around its
  // statements.
  e.read_only_setup = {"PRAGMA query_only = 1"};
  // The constant 'main' fills the schema column the other engines have. In LIKE an underscore
  // matches any character, so it is escaped: sqlite_sequence is hidden, while a table named
  // sqliteX would still be listed.
  e.list_tables =
      "SELECT 'main', name, type FROM sqlite_master WHERE type IN ('table', 'view') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY 2";
  // The schema is ignored. notnull is quoted because it is also an SQL keyword, and it is turned
  // into NO or YES to match the is_nullable column of the other engines.
  e.describe = [](const std::string&, const std::string& table) {
    return "SELECT name, type, CASE WHEN \"notnull\" THEN 'NO' ELSE 'YES' END, dflt_value "
           "FROM pragma_table_info(" +
           SqlLiteral(table, Dialect::kSqlite) + ") ORDER BY cid";
  };
  return e;
}

// Never longer than max, but possibly shorter, so as not to leave half a unit. With max 2, the
// three bytes of "aé" become "a", since the second byte only starts the é.
std::string CutValue(const std::string& v, size_t max) {
  if (v.size() <= max) return v;
  size_t end = max;
  if (StartsWith(v, "\\x")) {
    // After the two characters \x each byte is a pair of digits. With max 7 five digits would fit,
    // so one goes and \x plus two bytes remain. For max 0 or 1 the unsigned subtraction wraps but
    // keeps its parity, and the result is empty.
    end -= (end - 2) % 2;
  } else {
    // Back to the start of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
  }
  return v.substr(0, end);
}

namespace {

// Cuts the row's text values until its JSON form fits budget bytes; false when it cannot.
bool FitRow(Json& row, size_t budget) {
  // Each round shortens the longest text, so short values survive as long as possible. When that
  // text is shorter than the excess it becomes empty and the next round takes another one. The row
  // may be changed even if the answer is false.
  for (int round = 0; round < 32; ++round) {
    size_t size = DumpCompact(row).size();
    if (size <= budget) return true;
    Json* longest = nullptr;
    for (auto& v : row)
      if (v.is_string() && (!longest || v.get_ref<const std::string&>().size() > longest->get_ref<const std::string&>().size()))
        longest = &v;
    // Nothing is left to cut: only nulls, other non-text values or empty texts remain.
    if (!longest || longest->get_ref<const std::string&>().empty()) return false;
    const std::string& text = longest->get_ref<const std::string&>();
    // With size 1000 and budget 900 the excess is 108, so a text of 500 bytes keeps at most 392.
    // The 8 is a small margin on top of the bare difference.
    size_t excess = size - budget + 8;
    *longest = CutValue(text, text.size() > excess ? text.size() - excess : 0);
  }
  return DumpCompact(row).size() <= budget;
}

}  // namespace

// Takes rows one at a time from line, so a row beyond the limit is not even built. Three things
// set truncated: the source had more rows, rows were left out here, or a value was cut.
Json LimitedRows(Json columns, size_t count, const std::function<Json(size_t)>& line, bool more,
                 size_t max_rows, size_t max_bytes) {
  Json out = Json::object();
  // The 64 bytes stand for the other keys and the punctuation of the answer.
  size_t used = DumpCompact(columns).size() + 64;
  out["columns"] = std::move(columns);
  Json list = Json::array();
  bool truncated = more;
  for (size_t i = 0; i < count; ++i) {
    // Query fetches one row above kMaxRows; that extra row ends the loop here and sets the flag
    // without appearing in the answer.
    if (list.size() >= max_rows) {
      truncated = true;
      break;
    }
    Json row = line(i);
    bool cut = false;
    for (auto& v : row)
      if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxValueBytes) {
        v = CutValue(v.get_ref<const std::string&>(), kMaxValueBytes);
        cut = true;
      }
    size_t size = DumpCompact(row).size() + 1;
    if (used + size > max_bytes) {
      // The row still goes in, with its values cut, while a fair share of room is left.
      constexpr size_t kLeastRoom = 4096;
      // With 100000 bytes allowed and 90000 used, 10000 are left: a row of 50000 is cut to at most
      // 9999, one byte being kept for the comma. With less than kLeastRoom left the row is dropped
      // instead, as little of it would remain.
      size_t left = max_bytes - std::min(used, max_bytes);
      if (left < kLeastRoom || !FitRow(row, left - 1)) {
        truncated = true;
        break;
      }
      size = DumpCompact(row).size() + 1;
      cut = true;
    }
    truncated = truncated || cut;
    used += size;
    list.push_back(std::move(row));
  }
  // Counted before the list is moved into the answer on the next line.
  out["rowCount"] = list.size();
  out["rows"] = std::move(list);
  out["truncated"] = truncated;
  return out;
}

Json RowsAnswer(const db::SqlRows& rows, size_t max_rows, size_t max_bytes) {
  return LimitedRows(
      rows.columns, rows.rows.size(),
      [&](size_t i) {
        Json line = Json::array();
        // An SQL NULL becomes a JSON null, which keeps it apart from an empty text.
        for (const auto& v : rows.rows[i]) line.push_back(v ? Json(*v) : Json(nullptr));
        return line;
      },
      rows.more, max_rows, max_bytes);
}

SqlConnector::SqlConnector(SqlEngine engine, bool allow_write, std::chrono::milliseconds call_limit)
    : engine_(std::move(engine)), allow_write_(allow_write), limit_(call_limit) {}

SqlConnector::~SqlConnector() = default;

// Only the message is carried over, not the error code, so any test of code() has to be made on
// the original error.
Error SqlConnector::Scrubbed(const Error& e) const { return Error(Mask(e.message(), engine_.secrets)); }

db::Deadline SqlConnector::DeadlineFor(const mcp::CallContext& ctx) const {
  return db::Earlier(ctx.deadline, db::After(limit_));
}

// The caller must hold the turn. conn_ is set last: if a setup statement fails, the half-prepared
// session is closed with opened, and the next call starts afresh. A set conn_ therefore means the
// session went through its full setup.
Status SqlConnector::EnsureLocked(db::Deadline d) {
  if (conn_) return Status::Ok();
  auto opened = db::OpenSql(engine_.params, d);
  if (!opened.ok()) return Scrubbed(opened.error()).Wrap("keine Verbindung zur Datenbank");
  for (const auto& s : engine_.setup) {
    auto r = (*opened)->RunOne(s, 0, false, d);
    if (!r.ok()) return Scrubbed(r.error()).Wrap("die Sitzung lässt sich nicht einrichten");
  }
  if (!allow_write_) {
    for (const auto& s : engine_.read_only_setup) {
      auto r = (*opened)->RunOne(s, 0, false, d);
      if (!r.ok()) return Scrubbed(r.error()).Wrap("die Sitzung lässt sich nicht auf Nur-Lesen stellen");
    }
  }
  conn_ = std::move(opened).value();
  return Status::Ok();
}

Status SqlConnector::Open(db::Deadline d) {
  Turns::Turn turn(turns_, d);
  if (!turn.held()) return Error("Zeitüberschreitung: die Verbindung war mit einem anderen Aufruf beschäftigt");
  return EnsureLocked(d);
}

// Runs one statement in the order turn, session, cancel hook, read-only begin, statement, end.
// Waiting for the turn and opening the session count against the same deadline as the statement.
Result<db::SqlRows> SqlConnector::Run(const std::string& sql, size_t max_rows, const mcp::CallContext& ctx) {
  const db::Deadline d = DeadlineFor(ctx);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
  const Error timed_out("Zeitüberschreitung: die Abfrage lief länger als " + std::to_string(secs) +
                        " s und wurde abgebrochen");
  Turns::Turn turn(turns_, d);
  if (!turn.held()) return Error("Zeitüberschreitung: die Verbindung war mit einem anderen Aufruf beschäftigt");
  if (Status s = EnsureLocked(d); !s.ok()) return s.error();
  // A cancelled call ends its statement on the server the way the deadline does, and its
  // session is not used again.
  std::shared_ptr<void> hook;
  if (ctx.cancel)
    if (auto cancel = conn_->Canceller()) hook = ctx.cancel->OnSet(std::move(cancel));
  struct Unhook {
    std::shared_ptr<void>& hook;
    std::unique_ptr<db::SqlConn>& conn;
    const mcp::CallContext& ctx;
    // Runs on every way out below, including the early returns for a cancelled call. It is
    // declared after turn and so destroyed before it: the session is closed while no other call
    // can be using conn_.
    ~Unhook() {
      hook.reset();
      if (ctx.Cancelled()) conn.reset();
    }
  } unhook{hook, conn_, ctx};
  if (ctx.Cancelled()) return Error(kCancelled);
  auto failed = [&](const Error& e) -> Error {
    // A session that hit its deadline or failed around the statement is not used again.
    conn_.reset();
    // The code is tested before Scrubbed drops it. An error that comes after the deadline is
    // reported as a timeout, whatever the driver called it.
    if (e.code() == ErrorCode::kTimedOut || db::Clock::now() >= d) return timed_out;
    return Scrubbed(e);
  };
  // False for SQLite, which has no begin statement set, and whenever writes are allowed.
  const bool wrap = !allow_write_ && !engine_.begin_read_only.empty();
  if (wrap) {
    auto b = conn_->RunOne(engine_.begin_read_only, 0, false, d);
    if (!b.ok()) return failed(b.error());
  }
  auto rows = conn_->RunOne(sql, max_rows, !allow_write_, d);
  if (ctx.Cancelled()) return Error(kCancelled);
  // Only a timeout leaves here and drops the session. An ordinary SQL error goes on to the end
  // statement, so that the open transaction is closed and the session can be used again.
  if (!rows.ok() && (rows.error().code() == ErrorCode::kTimedOut || db::Clock::now() >= d)) return failed(rows.error());
  if (wrap) {
    // The end runs with a little time of its own, so that a statement that used up the limit
    // still leaves the session clean.
    auto e = conn_->RunOne(engine_.end_read_only, 0, false, db::After(std::chrono::seconds(5)));
    // A late cancel of the cut-off rows may hit the end instead; the closed session rolls back
    // all the same.
    if (!e.ok()) conn_.reset();
  }
  // The cancel of cut-off rows goes to the server by a side way and may land late, on a later
  // statement; a fresh session is the sure way around it.
  const bool cancels_aside = engine_.params.driver == db::SqlDriver::kPostgres ||
                             engine_.params.driver == db::SqlDriver::kMysql;
  // Clearing conn_ does not touch rows, which are already fetched; the next call opens a new
  // session. SQLite and SQL Server keep theirs.
  if (rows.ok() && rows->more && !allow_write_ && cancels_aside) conn_.reset();
  if (!rows.ok()) return Scrubbed(rows.error());
  return rows;
}

Result<Json> SqlConnector::Query(const std::string& sql, const mcp::CallContext& ctx) {
  // Both checks come before Run, so a refused text does not reach the database. An empty refusal
  // means the statement may run.
  auto one = SingleStatement(sql, engine_.dialect);
  if (!one.ok()) return one.error();
  if (!allow_write_) {
    if (std::string refusal = ReadOnlyRefusal(*one, engine_.dialect); !refusal.empty()) return Error(refusal);
  }
  // One row more than an answer holds tells that there were more.
  auto rows = Run(*one, kMaxRows + 1, ctx);
  if (!rows.ok()) return rows.error();
  return RowsAnswer(*rows);
}

Result<Json> SqlConnector::ListTables(const mcp::CallContext& ctx) {
  auto rows = Run(engine_.list_tables, 100000, ctx);
  if (!rows.ok()) return rows.error();
  // The names match the column order of each engine's list_tables query: schema, name, type.
  return Json{{"tables", Objects(*rows, {"schema", "name", "type"})}};
}

Result<Json> SqlConnector::DescribeTable(const std::string& table, const mcp::CallContext& ctx) {
  auto [schema, name] = SplitName(table);
  // An input such as "shop." ends here: it has a schema but nothing after the dot.
  if (name.empty()) return Error("der Name der Tabelle fehlt");
  if (name.find('\0') != std::string::npos || schema.find('\0') != std::string::npos)
    return Error("der Name der Tabelle ist ungültig");
  auto rows = Run(engine_.describe(schema, name), 100000, ctx);
  if (!rows.ok()) return rows.error();
  // The catalog queries return no rows for an unknown table instead of failing, so an empty result
  // is the only sign of it.
  if (rows->rows.empty()) return Error("die Tabelle " + Trim(table) + " gibt es nicht");
  Json out = {{"table", Trim(table)}, {"columns", Objects(*rows, {"name", "type", "nullable", "default"})}};
  return out;
}

// The last step of each handler: a failure passes through as an error, and an answer becomes
// compact JSON text.
Result<std::string> AnswerText(const Result<Json>& answer) {
  if (!answer.ok()) return answer.error();
  return DumpCompact(*answer);
}

// Takes the description step as a function, so the tool is not tied to SqlConnector. The caller's
// input_schema must declare a text property named table, which is the one argument the handler
// reads.
mcp::Tool DescribeTableTool(const char* input_schema,
                            std::function<Result<Json>(const std::string& table, const mcp::CallContext& ctx)> describe) {
  return {"describe_table", "Beschreibt die Spalten einer Tabelle (name, type, nullable, default).",
          Json::parse(input_schema),
          [describe = std::move(describe)](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
            auto t = args.find("table");
            if (t == args.end() || !t->is_string()) return Error("das Argument table fehlt");
            return AnswerText(describe(t->get<std::string>(), ctx));
          },
          {"Tabelle beschreiben"}};
}

// As the handlers hold self, the connector and its session live as long as any of the tools. The
// wording and the flags of query depend on allow_write_, which is fixed when the connector is
// built; the other two tools are the same in both modes.
std::vector<mcp::Tool> SqlConnector::Tools(std::shared_ptr<SqlConnector> self) const {
  const std::string mode = allow_write_ ? "lesend und schreibend" : "nur lesend (schreibende Anweisungen werden abgelehnt)";
  auto text = AnswerText;
  std::vector<mcp::Tool> tools;
  tools.push_back(
      {"query",
       "Führt genau eine SQL-Anweisung in der " + engine_.label + "-Datenbank aus, " + mode +
           ". Antwort: columns, rows (Werte als Text oder null, Binärwerte als \\x und Hexziffern), rowCount und "
           "truncated; höchstens " +
           std::to_string(kMaxRows) + " Zeilen und 1 MiB, einzelne Werte höchstens 256 KiB (länger: gekürzt, truncated).",
       Json::parse(R"J({"type":"object","properties":{"sql":{"type":"string","description":"genau eine SQL-Anweisung"}},"required":["sql"]})J"),
       [self, text](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
         auto sql = args.find("sql");
         if (sql == args.end() || !sql->is_string()) return Error("das Argument sql fehlt");
         return text(self->Query(sql->get<std::string>(), ctx));
       },
       {"SQL-Anweisung ausführen", !allow_write_, allow_write_}});
  tools.push_back({"list_tables", "Listet die Tabellen und Sichten der " + engine_.label + "-Datenbank (schema, name, type).",
                   Json::parse(R"J({"type":"object","properties":{}})J"),
                   [self, text](const Json&, const mcp::CallContext& ctx) -> Result<std::string> {
                     return text(self->ListTables(ctx));
                   },
                   {"Tabellen auflisten"}});
  tools.push_back(DescribeTableTool(
      R"J({"type":"object","properties":{"table":{"type":"string","description":"Tabelle, wahlweise als schema.tabelle"}},"required":["table"]})J",
      [self](const std::string& table, const mcp::CallContext& ctx) { return self->DescribeTable(table, ctx); }));
  return tools;
}

}  // namespace kolm::connectors
