// The entry of one engine module; which engine is chosen when the module is built.
#include "db/engine_module.h"

extern "C" __attribute__((visibility("default"))) const kolm::db::EngineEntry* kolm_db_engine() {
  using namespace kolm::db;
  static const EngineEntry entry = [] {
    EngineEntry e;
#if defined(KOLM_ENGINE_SQLITE)
    e.open_sql = &OpenSqlite;
#elif defined(KOLM_ENGINE_POSTGRES)
    e.open_sql = &OpenPostgres;
    e.check_sql = &CheckPostgres;
#elif defined(KOLM_ENGINE_MYSQL)
    e.open_sql = &OpenMysql;
#elif defined(KOLM_ENGINE_MSSQL)
    e.open_sql = &OpenMssql;
#elif defined(KOLM_ENGINE_REDIS)
    e.open_redis = &OpenRedis;
#else
#error "no engine chosen for the module"
#endif
    return e;
  }();
  return &entry;
}
