// Arbitrary statement texts: the guard must decide, never crash or read past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool/connectors/sql_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolm::connectors;
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  for (Dialect d : {Dialect::kPostgres, Dialect::kMysql, Dialect::kMssql, Dialect::kSqlite}) {
    auto r = SingleStatement(sql, d);
    if (r.ok()) (void)ControlsTheSession(*r);
  }
  return 0;
}
