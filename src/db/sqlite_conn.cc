// SQLite: the file opened for reading and writing, created when missing.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "db/row_builder.h"
#include "db/sql.h"

namespace kolm::db {
namespace {

class SqliteConn : public SqlConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Result<SqlRows> Run(const std::string& sql, Deadline d) override {
    Arm(d);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK)
      return Error(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
    if (!st) return SqlRows();  // only white space or a comment
    return Rows(st, RowBuilder());
  }
  const char* VersionQuery() const override { return "SELECT sqlite_version()"; }

  // A flag the progress handler reads rather than sqlite3_interrupt, which must not race the
  // close of the handle.
  std::function<void()> Canceller() override {
    return [flag = interrupted_] { flag->store(true); };
  }

  // prepare compiles the first statement only; anything but white space or comments after it
  // is refused rather than silently left out.
  Result<SqlRows> RunOne(const std::string& sql, size_t max_rows, bool, Deadline d) override {
    Arm(d);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK)
      return Error(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
    if (tail && *tail) {
      sqlite3_stmt* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next) return Error("only one statement per call");
    }
    if (!st) return SqlRows();
    return Rows(st, RowBuilder(max_rows));
  }

 private:
  // Long statements end at the deadline; the handler is asked every 1000 virtual steps.
  void Arm(Deadline d) {
    deadline_ = d;
    sqlite3_progress_handler(
        db_, 1000,
        [](void* self) {
          auto* me = static_cast<SqliteConn*>(self);
          return Clock::now() > me->deadline_ || me->interrupted_->load() ? 1 : 0;
        },
        this);
    sqlite3_busy_timeout(db_, RemainingMs(d));
  }

  // Steps through the statement's rows until its end or the builder's limit.
  Result<SqlRows> Rows(sqlite3_stmt* st, RowBuilder b) {
    int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) b.Column(sqlite3_column_name(st, i));
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return b.Take();
      if (rc != SQLITE_ROW)
        return rc == SQLITE_INTERRUPT ? Error(kTimedOut, ErrorCode::kTimedOut)
                                      : Error(sqlite3_errmsg(db_));
      if (!b.Row()) return b.Take();
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          b.Null();
        } else if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
          const auto* blob = static_cast<const char*>(sqlite3_column_blob(st, i));
          b.Binary(std::string_view(blob ? blob : "", sqlite3_column_bytes(st, i)));
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          b.Text(std::string_view(text, sqlite3_column_bytes(st, i)));
        }
      }
    }
  }

 private:
  sqlite3* db_;
  Deadline deadline_;
  std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
};

// The library only says "unable to open database file"; what is wrong with the path, and what
// to do about it, comes first.
std::string OpenCause(const std::string& path, bool read_only) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " ist ein Ordner (den Pfad einer Datei angeben)";
    if (::access(path.c_str(), read_only ? R_OK : R_OK | W_OK) != 0)
      return "keine Rechte an der Datei " + path + " (die Rechte der Datei prüfen)";
    return "";
  }
  if (read_only) return "die Datei " + path + " existiert nicht (den Pfad prüfen)";
  std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string dir = parent.empty() ? std::string(".") : parent;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "der Ordner " + dir + " existiert nicht (den Ordner anlegen oder den Pfad ändern)";
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return "im Ordner " + dir + " darf nicht geschrieben werden (die Rechte des Ordners prüfen)";
  return "";
}

std::string WithCause(const std::string& cause, const std::string& library) {
  return cause.empty() ? library : cause + ": " + library;
}

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenSqlite(const ConnParams& params, Deadline d) {
  sqlite3* db = nullptr;
  int flags = params.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(params.path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error(WithCause(OpenCause(params.path, params.read_only), msg));
  }
  // Opening reads nothing; the schema is the first read of the file, so a file that is not a
  // database fails here rather than at the first statement.
  sqlite3_busy_timeout(db, RemainingMs(d));
  rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    if ((rc & 0xff) == SQLITE_NOTADB) return Error("keine SQLite-Datenbank: " + msg);
    if ((rc & 0xff) == SQLITE_BUSY)
      return Error(
          WithCause("die Datei ist von einem anderen Programm gesperrt (später erneut "
                    "versuchen)",
                    msg));
    return Error(msg);
  }
  return std::unique_ptr<SqlConn>(new SqliteConn(db));
}

}  // namespace kolm::db
