/*
 * Picks the SQL driver for a session and keeps one session ready for shared use. OpenSql checks
 * the settings, then hands over to the chosen driver. SqlHandle builds on it: under mu_,
 * EnsureLocked supplies a session that is young enough, and a failed statement drops it so that
 * the next call opens another.
 */
#include "db/sql.h"

#include <charconv>

#include "db/redis_conn.h"

namespace kolm::db {
namespace {

// from_chars takes digits only, no sign or space, and stops at the first other character: "54x"
// fails the end check, 70000 the range check, and 0 passes.
Status CheckPort(const std::string& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535)
    return Error("invalid port " + port);
  return Status::Ok();
}

}  // namespace

Status CheckParams(const ConnParams& params) {
  switch (params.driver) {
    case SqlDriver::kSqlite:
      return Status::Ok();
    case SqlDriver::kPostgres:
      return CheckPostgres(params);
    case SqlDriver::kMysql:
      return CheckPort(params.port);
    case SqlDriver::kMssql: {
      if (Status s = CheckPort(params.port); !s.ok()) return s;
      const std::string& e = params.encrypt;
      if (!e.empty() && e != "disable" && e != "false" && e != "true" && e != "strict")
        return Error("invalid encrypt " + e);
      return Status::Ok();
    }
  }
  return Error("unknown driver");
}

Result<std::unique_ptr<SqlConn>> OpenSql(const ConnParams& params, Deadline d) {
  if (Status s = CheckParams(params); !s.ok()) return s.error();
  switch (params.driver) {
    case SqlDriver::kSqlite:
      return OpenSqlite(params, d);
    case SqlDriver::kPostgres:
      return OpenPostgres(params, d);
    case SqlDriver::kMysql:
      return OpenMysql(params, d);
    case SqlDriver::kMssql:
      return OpenMssql(params, d);
  }
  return Error("unknown driver");
}

Result<std::unique_ptr<RedisConn>> RedisConn::Open(const RedisParams& params, Deadline d) {
  return OpenRedis(params, d);
}

Result<std::string> ServerVersion(SqlConn& conn, Deadline d) {
  auto rows = conn.Run(conn.VersionQuery(), d);
  if (!rows.ok()) return rows.error();
  // Tested from the outside in, so no index is used before its row and column are known to exist;
  // a NULL version is an error too.
  if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0])
    return Error("keine Versionsangabe");
  return *rows->rows[0][0];
}

// Call with mu_ held. Age counts from the opening, not the last use, so a busy session is replaced
// as well. The old one goes first: a failed open leaves none, and the next call tries again.
Status SqlHandle::EnsureLocked(Deadline d) {
  if (conn_ && Clock::now() - opened_ < max_age_) return Status::Ok();
  conn_.reset();
  auto opened = OpenSql(params_, d);
  if (!opened.ok()) return opened.error();
  conn_ = std::move(opened).value();
  opened_ = Clock::now();
  return Status::Ok();
}

Status SqlHandle::Ping(Deadline d) {
  std::lock_guard<std::mutex> lock(mu_);
  return EnsureLocked(d);
}

Result<SqlRows> SqlHandle::Run(const std::string& sql, Deadline d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = EnsureLocked(d); !s.ok()) return s.error();
  auto rows = conn_->Run(sql, d);
  // A session that failed may be broken; the next use opens a new one.
  if (!rows.ok()) conn_.reset();
  return rows;
}

Result<std::string> SqlHandle::Version(Deadline d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = EnsureLocked(d); !s.ok()) return s.error();
  auto v = ServerVersion(*conn_, d);
  if (!v.ok()) conn_.reset();
  return v;
}

}  // namespace kolm::db
