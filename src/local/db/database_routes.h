// The databases module's face to the server: its routes, its snapshot member and its start-up
// step.
#pragma once

#include <memory>

#include "local/db/databases.h"
#include "local/server/server.h"

namespace kolm::local {

// The public view of a profile: no secret, only hasPassword and hasApiKey.
OrderedJson PublicProfile(const Profile& p, const LiveConn* live, const std::string* failure);

// Registers /api/databases/connect and /api/databases/disconnect, the "profiles" member of the
// snapshot and the reconnection of saved profiles (start-up order 10). Returns the module for
// callers that drive it directly.
std::shared_ptr<Databases> RegisterDatabaseRoutes(Server& server, DatabaseDeps deps);

}  // namespace kolm::local
