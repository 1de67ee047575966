// The engines' entry points as the desktop program has them: each engine's module is loaded on
// its first use, so that a configuration without that engine never maps its client library.
#include <string>

#include "base/modules.h"
#include "db/engine_module.h"

namespace kolm::db {
namespace {

struct Engine {
  const char* file;
  const char* name;  // as the error names it
};

constexpr Engine kSqlite{"libkolm_db_sqlite.so", "SQLite"};
constexpr Engine kPostgres{"libkolm_db_postgres.so", "PostgreSQL"};
constexpr Engine kMysql{"libkolm_db_mysql.so", "MySQL und MariaDB"};
constexpr Engine kMssql{"libkolm_db_mssql.so", "SQL Server"};
constexpr Engine kRedis{"libkolm_db_redis.so", "Redis"};

Result<const EngineEntry*> Load(const Engine& e) {
  auto sym = LoadModuleEntry(e.file, kEngineEntrySymbol, e.name);
  if (!sym.ok()) return sym.error();
  auto entry = reinterpret_cast<const EngineEntry* (*)()>(*sym)();
  if (!entry || entry->version != kEngineEntryVersion)
    return Error(std::string("das Modul für ") + e.name + " passt nicht zu diesem Programm",
                 ErrorCode::kUnavailable);
  return entry;
}

// Each engine is loaded once; a failed load is kept too, so every later use answers the same
// at once.
template <const Engine& kEngine>
const Result<const EngineEntry*>& Entry() {
  static const Result<const EngineEntry*> loaded = Load(kEngine);
  return loaded;
}

template <const Engine& kEngine>
Result<std::unique_ptr<SqlConn>> OpenWith(const ConnParams& params, Deadline d) {
  const auto& entry = Entry<kEngine>();
  if (!entry.ok()) return entry.error();
  return (*entry)->open_sql(params, d);
}

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenSqlite(const ConnParams& params, Deadline d) {
  return OpenWith<kSqlite>(params, d);
}
Result<std::unique_ptr<SqlConn>> OpenPostgres(const ConnParams& params, Deadline d) {
  return OpenWith<kPostgres>(params, d);
}
Result<std::unique_ptr<SqlConn>> OpenMysql(const ConnParams& params, Deadline d) {
  return OpenWith<kMysql>(params, d);
}
Result<std::unique_ptr<SqlConn>> OpenMssql(const ConnParams& params, Deadline d) {
  return OpenWith<kMssql>(params, d);
}

Status CheckPostgres(const ConnParams& params) {
  const auto& entry = Entry<kPostgres>();
  if (!entry.ok()) return entry.error();
  return (*entry)->check_sql(params);
}

Result<std::unique_ptr<RedisConn>> OpenRedis(const RedisParams& params, Deadline d) {
  const auto& entry = Entry<kRedis>();
  if (!entry.ok()) return entry.error();
  return (*entry)->open_redis(params, d);
}

}  // namespace kolm::db
