// The Redis connector: redis_command and redis_scan on one connection; read commands only
// unless writes are allowed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/redis_conn.h"
#include "tool/connectors/turns.h"
#include "tool/mcp/mcp_server.h"

namespace kolm::connectors {

// Whether the command (its name and arguments) only reads. Subcommands count where a command
// has both kinds (OBJECT ENCODING reads, CONFIG SET does not).
bool IsRedisReadCommand(const std::vector<std::string>& command);
// Commands that would change the connection itself (AUTH, SELECT, SUBSCRIBE, MULTI …); never
// sent, with or without --allow-write.
bool ChangesTheRedisConnection(const std::string& name);
// "GET \"a b\" c" as its words; double quotes group, backslash escapes inside them.
Result<std::vector<std::string>> SplitRedisCommand(const std::string& line);
// A reply as JSON: strings, numbers, null, arrays; within max_bytes, else truncated is set.
Json RedisReplyJson(const db::RedisReply& reply, size_t max_bytes, bool* truncated);

class RedisConnector {
 public:
  RedisConnector(db::RedisParams params, bool allow_write, std::chrono::milliseconds call_limit);
  Status Open(db::Deadline d);
  Result<Json> Command(const std::vector<std::string>& command, const mcp::CallContext& ctx);
  Result<Json> Scan(const std::string& pattern, const std::string& cursor, const std::string& type, size_t limit,
                    const mcp::CallContext& ctx);
  std::vector<mcp::Tool> Tools(std::shared_ptr<RedisConnector> self) const;

 private:
  Result<db::RedisReply> Send(const std::vector<std::string>& command, db::Deadline d, const mcp::CallContext& ctx);
  Error TimedOut() const;

  const db::RedisParams params_;
  const bool allow_write_;
  const std::chrono::milliseconds limit_;
  Turns turns_;
  std::unique_ptr<db::RedisConn> conn_;
};

}  // namespace kolm::connectors
