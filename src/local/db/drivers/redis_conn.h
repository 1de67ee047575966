// A Redis client over hiredis: dial with a time-out, AUTH with the password alone, SELECT the
// database, then commands with the caller's deadline. Safe for use from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "local/db/drivers/deadline.h"

struct redisContext;

namespace kolm::db {

struct RedisSpec {
  std::string host;
  int port = 6379;
  std::string password;  // AUTH without a user name; none when empty
  int db = 0;
  std::chrono::milliseconds dial_timeout{8000};
};

class RedisConn {
 public:
  // Dials and, within the deadline, authenticates and selects the database.
  static Result<std::unique_ptr<RedisConn>> Open(const RedisSpec& spec, Deadline d);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Sends one command; the reply as text (status, string, integer), or the server's error.
  Result<std::string> Command(const std::vector<std::string>& args, Deadline d);

 private:
  explicit RedisConn(redisContext* c) : c_(c) {}
  Result<std::string> CommandLocked(const std::vector<std::string>& args, Deadline d);

  std::mutex mu_;
  redisContext* c_;
};

}  // namespace kolm::db
