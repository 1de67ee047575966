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

struct redisContext;

namespace kolm::db {

struct RedisSpec {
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
  static Result<std::unique_ptr<RedisConn>> Open(const RedisSpec& spec, Deadline d);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Sends one command; the reply as text (status, string, integer), or the server's error.
  Result<std::string> Command(const std::vector<std::string>& args, Deadline d);
  // Sends one command; the whole reply, an error reply included. The error is a transport
  // failure (or the deadline), after which the connection is unusable (broken() is true).
  Result<RedisReply> Reply(const std::vector<std::string>& args, Deadline d);
  bool broken();
  // What another thread may call to end a command that waits for its reply: it shuts the
  // socket, so the wait ends and the server drops the command with the connection, which is
  // then broken. Safe to call after the connection is gone.
  std::function<void()> Canceller();

 private:
  // The socket as the canceller sees it: closed is set before the context is freed, so that
  // the number of a closed socket is never shut.
  struct Socket {
    std::mutex mu;
    int fd = -1;
    bool closed = false;
  };
  explicit RedisConn(redisContext* c);
  Result<std::string> CommandLocked(const std::vector<std::string>& args, Deadline d);
  Result<void*> SendLocked(const std::vector<std::string>& args, Deadline d);

  std::mutex mu_;
  redisContext* c_;
  std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
};

}  // namespace kolm::db
