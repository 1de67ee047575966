// The database connectors' run-time state: the databases module's part of the state owner.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "local/db/saved_profiles.h"
#include "local/state/state_owner.h"

namespace kolm::db {
class SqlHandle;
class RedisConn;
}  // namespace kolm::db

namespace kolm::local {

class Connector;

// A tested profile's live connection: the open SQL handle or Redis client (neither for
// Supabase), the running connector process, and the status detail.
struct LiveConn {
  std::shared_ptr<db::SqlHandle> db;
  std::shared_ptr<db::RedisConn> redis;
  std::shared_ptr<Connector> mcp;
  std::string detail;
};

struct DbState {
  std::map<std::string, LiveConn> live;       // profile id → live record of the last good test
  std::map<std::string, std::string> failed;  // profile id → last error
  // Profiles connected or disconnected from the settings page since the start.
  std::set<std::string> touched;
  // Set once the connectors end with the tools' children.
  bool ends_with_tools = false;
};

inline DbState& DbOf(StateOwner& d) { return d.Part<DbState>(); }
inline const DbState& DbOf(const StateOwner& d) { return d.Part<DbState>(); }

// Attaches a note to a profile's status.
void AnnotateProfile(StateOwner& d, const std::string& profile_id, const std::string& text);
void AnnotateProfileLocked(StateOwner& d, const std::string& profile_id, const std::string& text);

}  // namespace kolm::local
