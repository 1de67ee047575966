// The database connectors' run-time state, kept by the state owner under its mutex.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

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
};

}  // namespace kolm::local
