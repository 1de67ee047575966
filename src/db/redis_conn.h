// A Redis client over hiredis: dial with a time-out, AUTH with the password alone, SELECT the
// database, then commands with the caller's deadline. Safe for use from several threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/deadline.h"

namespace kolm::db {

struct RedisParams {
  std::string host;
  int port = 6379;
  std::string password;  // AUTH without a user name; none when empty
  int db = 0;
  std::chrono::milliseconds dial_timeout{8000};
};

// A reply as the server sent it, arrays nested.
struct RedisReply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // string, status, error
  long long integer = 0;
  std::vector<RedisReply> elements;  // array
};

class RedisConn {
 public:
  // Dials and, within the deadline, authenticates and selects the database.
  static Result<std::unique_ptr<RedisConn>> Open(const RedisParams& params, Deadline d);
  virtual ~RedisConn() = default;

  // Sends one command; the reply as text (status, string, integer), or the server's error.
  virtual Result<std::string> Command(const std::vector<std::string>& args, Deadline d) = 0;
  // Sends one command; the whole reply, an error reply included. The error is a transport
  // failure (or the deadline), after which the connection is unusable (broken() is true).
  virtual Result<RedisReply> Reply(const std::vector<std::string>& args, Deadline d) = 0;
  virtual bool broken() = 0;
  // What another thread may call to end a command that waits for its reply: it shuts the
  // socket, so the wait ends and the server drops the command with the connection, which is
  // then broken. Safe to call after the connection is gone.
  virtual std::function<void()> Canceller() = 0;
};

// The hiredis client behind RedisConn::Open (in the engine's module where there is one).
Result<std::unique_ptr<RedisConn>> OpenRedis(const RedisParams& params, Deadline d);

}  // namespace kolm::db
