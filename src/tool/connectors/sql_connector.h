// The SQL connectors: one session per connector, used by one call at a time, read-only unless
// writes are allowed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/sql.h"
#include "tool/connectors/sql_guard.h"
#include "tool/connectors/turns.h"
#include "tool/mcp/mcp_server.h"

namespace kolm::connectors {

// The most a query answer carries; beyond it the answer says "truncated".
inline constexpr size_t kMaxRows = 1000;
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// The most one value carries, so that one huge value leaves room for the rows after it.
inline constexpr size_t kMaxValueBytes = 256 << 10;

// The value cut to at most max bytes: binary text ("\\x" and hex) at a whole byte, other text
// at a whole UTF-8 character.
std::string CutValue(const std::string& value, size_t max);

struct SqlEngine {
  std::string label;  // "PostgreSQL", shown in descriptions
  Dialect dialect = Dialect::kPostgres;
  db::ConnParams params;
  // Run once on every new session.
  std::vector<std::string> setup;
  // Run once on every new session of a read-only connector.
  std::vector<std::string> read_only_setup;
  // Run before and after every statement of a read-only connector (empty: nothing).
  std::string begin_read_only, end_read_only;
  // Rows of schema, name, type.
  std::string list_tables;
  // Rows of name, type, nullable, default for the table (schema may be empty).
  std::function<std::string(const std::string& schema, const std::string& table)> describe;
  std::vector<std::string> secrets;  // masked in every error text
};

// The engine for a connector's flags; fails for flags the driver refuses.
Result<SqlEngine> PostgresEngine(const std::string& host, const std::string& port, const std::string& user,
                                 const std::string& password, const std::string& dbname,
                                 const std::string& sslmode);
Result<SqlEngine> MysqlEngine(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& dbname);
Result<SqlEngine> MssqlEngine(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& database,
                              const std::string& encrypt);
Result<SqlEngine> SqliteEngine(const std::string& path, bool read_only);

// A text as a string literal of the dialect.
std::string SqlLiteral(const std::string& text, Dialect dialect);

// Rows as the query tool answers them: columns, rows (arrays of texts or null), rowCount and
// truncated, within kMaxRows rows and kMaxAnswerBytes bytes.
Json RowsAnswer(const db::SqlRows& rows, size_t max_rows = kMaxRows, size_t max_bytes = kMaxAnswerBytes);
// The same answer for count rows of any source: line(i) gives row i as a JSON array; more says
// that the source held rows beyond count.
Json LimitedRows(Json columns, size_t count, const std::function<Json(size_t)>& line, bool more,
                 size_t max_rows, size_t max_bytes);

// A tool's JSON answer as the text the tool server sends.
Result<std::string> AnswerText(const Result<Json>& answer);

// The describe_table tool of the connectors with tables: the table argument, as input_schema
// describes it, goes to describe.
mcp::Tool DescribeTableTool(const char* input_schema,
                            std::function<Result<Json>(const std::string& table, const mcp::CallContext& ctx)> describe);

class SqlConnector {
 public:
  SqlConnector(SqlEngine engine, bool allow_write, std::chrono::milliseconds call_limit);
  ~SqlConnector();

  // Opens the session now, so that a database that cannot be reached shows at start.
  Status Open(db::Deadline d);
  // One statement from the assistant: guarded, then run in the session.
  Result<Json> Query(const std::string& sql, const mcp::CallContext& ctx);
  Result<Json> ListTables(const mcp::CallContext& ctx);
  Result<Json> DescribeTable(const std::string& table, const mcp::CallContext& ctx);

  std::vector<mcp::Tool> Tools(std::shared_ptr<SqlConnector> self) const;
  const SqlEngine& engine() const { return engine_; }
  bool allow_write() const { return allow_write_; }

 private:
  Result<db::SqlRows> Run(const std::string& sql, size_t max_rows, const mcp::CallContext& ctx);
  Status EnsureLocked(db::Deadline d);
  db::Deadline DeadlineFor(const mcp::CallContext& ctx) const;
  Error Scrubbed(const Error& e) const;

  const SqlEngine engine_;
  const bool allow_write_;
  const std::chrono::milliseconds limit_;
  Turns turns_;  // one call at a time on the one session
  std::unique_ptr<db::SqlConn> conn_;
};

}  // namespace kolm::connectors
