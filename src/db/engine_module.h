// What an engine module hands the program. The program and its modules come from one build, so
// the entry passes the drivers' own C++ types; the version guards against a stray older file.
#pragma once

#include <memory>

#include "db/redis_conn.h"
#include "db/sql.h"

namespace kolm::db {

inline constexpr int kEngineEntryVersion = 1;
inline constexpr char kEngineEntrySymbol[] = "kolm_db_engine";

struct EngineEntry {
  int version = kEngineEntryVersion;
  // The SQL engines fill open_sql; check_sql only those that check settings themselves.
  Result<std::unique_ptr<SqlConn>> (*open_sql)(const ConnParams&, Deadline) = nullptr;
  Status (*check_sql)(const ConnParams&) = nullptr;
  // The Redis engine fills this one.
  Result<std::unique_ptr<RedisConn>> (*open_redis)(const RedisParams&, Deadline) = nullptr;
};

}  // namespace kolm::db
