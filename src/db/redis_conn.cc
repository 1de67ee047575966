/*
 * Talks to a Redis server through one blocking hiredis context. OpenRedis dials, logs in and
 * selects the database before it hands the connection out; from then on Command and Reply take
 * mu_, send through SendLocked and turn the raw reply into text or a RedisReply tree. A canceller
 * works beside this path: it shares only the Socket record, under that record's own mutex.
 */
#include "db/redis_conn.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>

namespace kolm::db {
namespace {

timeval ToTimeval(int ms) {
  // hiredis treats a zero time-out as none at all.
  if (ms <= 0) ms = 1;
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

class HiredisConn final : public RedisConn {
 public:
  explicit HiredisConn(redisContext* c) : c_(c) { socket_->fd = c->fd; }
  ~HiredisConn() override;
  HiredisConn(const HiredisConn&) = delete;
  HiredisConn& operator=(const HiredisConn&) = delete;

  Result<std::string> Command(const std::vector<std::string>& args, Deadline d) override;
  Result<RedisReply> Reply(const std::vector<std::string>& args, Deadline d) override;
  bool broken() override;
  std::function<void()> Canceller() override;

  // The caller must hold mu_, which is not recursive; public so that OpenRedis can run its set-up
  // commands under one lock.
  Result<std::string> CommandLocked(const std::vector<std::string>& args, Deadline d);
  std::mutex mu_;

 private:
  // The socket as the canceller sees it: closed is set before the context is freed, so that
  // the number of a closed socket is never shut.
  struct Socket {
    std::mutex mu;
    int fd = -1;
    bool closed = false;
  };
  Result<void*> SendLocked(const std::vector<std::string>& args, Deadline d);

  redisContext* c_;
  std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
};

}  // namespace

Result<std::unique_ptr<RedisConn>> OpenRedis(const RedisParams& params, Deadline d) {
  // The shorter bound wins: with 8000 ms for the dial and 3000 left until the deadline, the dial
  // gets 3000.
  int dial = std::min<int>(static_cast<int>(params.dial_timeout.count()), RemainingMs(d));
  redisContext* c = redisConnectWithTimeout(params.host.c_str(), params.port, ToTimeval(dial));
  if (!c) return Error("out of memory");
  auto conn = std::make_unique<HiredisConn>(c);
  // conn already owns the context, so this return and the error returns below free it through the
  // destructor.
  if (c->err) return Error(c->errstr);
  // The library opens its socket without close-on-exec; children close it anyway at their start.
  if (c->fd >= 0) ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  // Declared after conn, so an early return releases the mutex before the connection that contains
  // it is destroyed.
  std::lock_guard<std::mutex> lock(conn->mu_);
  if (!params.password.empty()) {
    auto r = conn->CommandLocked({"AUTH", params.password}, d);
    if (!r.ok()) return r.error();
  }
  if (params.db != 0) {
    auto r = conn->CommandLocked({"SELECT", std::to_string(params.db)}, d);
    if (!r.ok()) return r.error();
  }
  return std::unique_ptr<RedisConn>(std::move(conn));
}

HiredisConn::~HiredisConn() {
  {
    std::lock_guard<std::mutex> lock(socket_->mu);
    socket_->closed = true;
  }
  redisFree(c_);
}

// Locks the Socket's mutex rather than mu_, which a waiting command holds until its reply is in;
// with mu_ the cancel would wait for the very command it should end. The captured shared_ptr keeps
// the record alive after the connection is gone.
std::function<void()> HiredisConn::Canceller() {
  return [s = socket_] {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->closed && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  };
}

Result<std::string> HiredisConn::Command(const std::vector<std::string>& args, Deadline d) {
  std::lock_guard<std::mutex> lock(mu_);
  return CommandLocked(args, d);
}

namespace {

// Copies the tree recursively and by length, so zero bytes in a value survive; a type without a
// case here becomes kNil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  using T = RedisReply::Type;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = T::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = T::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = T::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = T::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = T::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = T::kNil;
  }
  return out;
}

}  // namespace

Result<RedisReply> HiredisConn::Reply(const std::vector<std::string>& args, Deadline d) {
  std::lock_guard<std::mutex> lock(mu_);
  auto raw = SendLocked(args, d);
  if (!raw.ok()) return raw.error();
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(*raw),
                                                                freeReplyObject);
  return Convert(reply.get());
}

bool HiredisConn::broken() {
  std::lock_guard<std::mutex> lock(mu_);
  return c_->err != 0;
}

Result<void*> HiredisConn::SendLocked(const std::vector<std::string>& args, Deadline d) {
  // hiredis keeps err set once a context has failed, so later commands end here without touching
  // the socket.
  if (c_->err) return Error(c_->errstr);
  if (redisSetTimeout(c_, ToTimeval(RemainingMs(d))) != REDIS_OK) return Error(c_->errstr);
  // The pointers refer to the strings in args and the lengths travel beside them, so an argument
  // may hold spaces or zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  void* raw = redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data());
  if (!raw) {
    // A read that timed out leaves the context unusable; hiredis says "Resource temporarily
    // unavailable" for it.
    return c_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)
               ? Error(kTimedOut, ErrorCode::kTimedOut)
               : Error(c_->errstr);
  }
  return raw;
}

// Nil and arrays come back as an empty string, just like an empty value; Reply tells them apart.
// An error reply from the server does not set c_->err, so the connection stays usable after it.
Result<std::string> HiredisConn::CommandLocked(const std::vector<std::string>& args, Deadline d) {
  auto raw = SendLocked(args, d);
  if (!raw.ok()) return raw.error();
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(*raw),
                                                                freeReplyObject);
  switch (reply->type) {
    case REDIS_REPLY_ERROR:
      return Error(std::string(reply->str, reply->len));
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_STRING:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    default:
      return std::string();
  }
}

}  // namespace kolm::db
