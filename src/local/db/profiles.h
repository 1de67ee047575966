// Connection profiles: the engines, their defaults, and what each engine's driver and connector
// are given.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/sql.h"
#include "local/db/saved_profiles.h"

namespace kolm::local {

// "sqlite", "postgres", "mysql", "mariadb", "mssql", "redis", "supabase"; compared exactly.
bool IsKnownEngine(std::string_view engine);

// The text trimmed, or the default when that is empty.
std::string Or(std::string_view text, std::string_view fallback);

// The engine's defaults filled into its blank fields; the rest stays exactly as saved.
Profile WithDefaults(Profile p);

// What the SQL layer is opened with, after defaults.
Result<db::ConnParams> SqlParams(const Profile& p);

// A connector's command for the companion tool. The values of its secret flags ("password",
// "supabase-key", named without the dashes) are kept apart from the arguments: they reach the
// tool through a descriptor, never through the command line that every local user can read.
struct ConnectorCommand {
  std::vector<std::string> args;
  std::map<std::string, std::string> secrets;
};

// The connector's command for the profile, after defaults.
Result<ConnectorCommand> ConnectorArgs(const Profile& p);

}  // namespace kolm::local
