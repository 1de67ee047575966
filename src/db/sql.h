// One small interface over the SQL drivers (SQLite, PostgreSQL, MySQL/MariaDB, SQL Server): open
// a session with a deadline, read the server's version, run a statement; closing is the
// destructor. Shared by the desktop's connection tests and the companion tool's connectors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"

namespace kolm::db {

enum class SqlDriver { kSqlite, kPostgres, kMysql, kMssql };

// What a session is opened with. Which members count depends on the driver.
struct ConnParams {
  SqlDriver driver = SqlDriver::kSqlite;
  std::string uri;                                   // PostgreSQL: the connection URI
  std::string host, port, user, password, database;  // MySQL, SQL Server
  std::string encrypt;                               // SQL Server: disable, false, true, strict
  std::string path;                                  // SQLite: the file, created when missing
  bool read_only = false;  // SQLite: opened read-only (and never created)
  std::string charset = "utf8mb4";                   // MySQL
  std::chrono::seconds connect_timeout{10};          // MySQL's own bound on the connect
  std::chrono::seconds read_timeout{90}, write_timeout{90};  // MySQL
};

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt for NULL
  bool more = false;  // RunOne stopped at its row limit; more rows were there
};

// One open session. Not for use from several threads at once; SqlHandle is.
class SqlConn {
 public:
  virtual ~SqlConn() = default;
  // Runs one statement and returns its rows (none for statements without a result).
  virtual Result<SqlRows> Run(const std::string& sql, Deadline d) = 0;
  // The statement that reads the server's version line.
  virtual const char* VersionQuery() const = 0;
  // Runs exactly one statement through the driver's single-statement interface where it has one
  // (a second statement is refused by the driver, never run) and keeps at most max_rows rows.
  // The rows beyond are read and dropped, or, with cancel_rest, the statement is cancelled on
  // the server once the limit is reached (only for statements whose end does not matter, such
  // as reads in a transaction that is rolled back). A statement past its deadline is cancelled
  // on the server where the driver allows it; the session should then be closed.
  virtual Result<SqlRows> RunOne(const std::string& sql, size_t max_rows, bool cancel_rest,
                                 Deadline d) = 0;
  // What another thread may call to end the running statement on the server, as a passed
  // deadline does; it stays safe to call after the session closed. Empty when the driver has
  // no way. After a cancel the session should be closed.
  virtual std::function<void()> Canceller() { return nullptr; }
};

// A binary value as text: "\\x" and two lower-case hex digits per byte, the form PostgreSQL
// gives bytea in, so that every driver answers binary values the same lossless way.
std::string BinaryText(std::string_view bytes);

// Whether the driver accepts the settings, without touching the network. The error is the
// driver's own text.
Status CheckParams(const ConnParams& params);
// Opens and logs in; every wait ends at the deadline.
Result<std::unique_ptr<SqlConn>> OpenSql(const ConnParams& params, Deadline d);

// The first column of the first row of the version query, as the server gives it.
Result<std::string> ServerVersion(SqlConn& conn, Deadline d);

// A connection handle safe for use from several threads: one session, opened on first use and
// replaced once it is older than max_age. None of the drivers pools, so there is one session.
class SqlHandle {
 public:
  explicit SqlHandle(ConnParams params, std::chrono::minutes max_age = std::chrono::minutes(30))
      : params_(std::move(params)), max_age_(max_age) {}
  // Opens the session if none is open (or the open one is too old).
  Status Ping(Deadline d);
  Result<SqlRows> Run(const std::string& sql, Deadline d);
  Result<std::string> Version(Deadline d);
  SqlDriver driver() const { return params_.driver; }

 private:
  Status EnsureLocked(Deadline d);

  const ConnParams params_;
  const std::chrono::minutes max_age_;
  std::mutex mu_;  // serialises use of the one session
  std::unique_ptr<SqlConn> conn_;
  Clock::time_point opened_;
};

// Driver entry points, one per file.
Result<std::unique_ptr<SqlConn>> OpenSqlite(const ConnParams& params, Deadline d);
Result<std::unique_ptr<SqlConn>> OpenPostgres(const ConnParams& params, Deadline d);
Result<std::unique_ptr<SqlConn>> OpenMysql(const ConnParams& params, Deadline d);
Result<std::unique_ptr<SqlConn>> OpenMssql(const ConnParams& params, Deadline d);
Status CheckPostgres(const ConnParams& params);

}  // namespace kolm::db
