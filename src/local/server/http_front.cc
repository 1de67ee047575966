#include "local/server/http_front.h"

#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"

namespace kolm::local {

const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const char kBadRequest[] = "ungültige Anfrage";
const char kHeaderTooLarge[] = "die Kopfzeilen der Anfrage sind zu groß";
const char kWrongHost[] = "die Anfrage ist nicht an diesen Dienst gerichtet";
const char kBusy[] = "der lokale Dienst ist ausgelastet";
const char kFailed[] = "die Anfrage ist fehlgeschlagen";

// %XX in the path; the query is not the server's business.
std::string DecodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
        hex(target[i + 2]) >= 0) {
      out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string_view View(beast::string_view v) {
  return {v.data(), v.size()};
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A malformed request, as opposed to a connection that ended or timed out.
bool IsParseError(error_code ec) {
  return ec && &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Every answer, from the I/O thread or prepared beforehand, carries the same header.
void FillResponse(http::response<http::string_body>& res, ApiResponse out, bool keep_alive,
                  bool head) {
  res.version(11);
  res.result(static_cast<unsigned>(out.status));
  bool empty = out.body.empty() && out.status == 405;
  if (!empty) res.set(http::field::content_type, out.content_type);
  if (out.content_type == "application/json") res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.keep_alive(keep_alive);
  res.content_length(out.body.size());
  if (!head) res.body() = std::move(out.body);
}

size_t ConnectionCap(size_t wanted) {
  if (wanted) return wanted;
  // Room for the program's own files, pipes and database connections beside the clients.
  rlimit lim{};
  size_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  return std::clamp<size_t>(soft > 256 ? soft - 256 : 16, 16, 512);
}

}  // namespace

// Handlers that block (connection tests, packing, the picker) run here; the queue holds at most
// one request per open connection.
class FrontWorkers {
 public:
  // Up to n workers; only a few start now, the rest when requests find none idle: starting all
  // of them took a third of the program's start.
  void Start(int n) {
    std::lock_guard lock(mu_);
    max_ = static_cast<size_t>(std::max(n, 0));
    for (size_t i = 0; i < std::min(max_, kStartWorkers); ++i)
      if (!AddLocked()) break;
  }
  // False when no worker runs (none could be started, or stopping).
  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (idle_ <= jobs_.size() && threads_.size() < max_) AddLocked();
    if (threads_.empty()) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  // Runs what is queued, then joins.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static constexpr size_t kStartWorkers = 2;

  bool AddLocked() {
    try {
      threads_.emplace_back([this] { Run(); });
      return true;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "kolm: Arbeitsthread nicht gestartet: %s\n", e.what());
      return false;
    }
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  size_t max_ = 0;
  size_t idle_ = 0;  // workers waiting for a job
  std::vector<std::thread> threads_;
};

class FrontConn;

// One I/O thread with the connections it owns; only that thread touches them and its lists.
struct FrontShard {
  explicit FrontShard(HttpFront::Impl& f) : front(f) {
    // The reactor's descriptors come with its first socket; made now, the count of open
    // descriptors does not change once serving.
    tcp::socket warm(io);
  }
  HttpFront::Impl& front;
  asio::io_context io{1};
  size_t cap = 0;
  bool stopped = false;
  std::thread thread;
  // Every open connection, and those that may be closed to make room, oldest first: waiting
  // for a header, answering a refusal, lingering.
  std::list<FrontConn*> open;
  std::list<FrontConn*> evictable;

  bool EvictOldest();
  void Adopt(int fd);
  void CloseAll();
};

struct HttpFront::Impl {
  FrontLimits limits;
  int port = 0;
  HttpFront::Handlers handlers;
  FrontWorkers pool;
  bool serving = false;
  // The first shard also accepts and hands each connection to the next shard in turn.
  std::vector<std::unique_ptr<FrontShard>> shards;
  size_t next_shard = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;

  size_t active_shards = 0;

  void AcceptLoop();
  void AcceptReady();
  // The handler's answer; an exception becomes a 500 here instead of ending a thread.
  ApiResponse SafeAnswer(const FrontRequest& req) {
    try {
      return handlers.answer(req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kolm: %s %s: %s\n", req.api.method.c_str(), req.api.path.c_str(),
                   e.what());
      return ErrorJSON(500, kFailed);
    }
  }
};

class FrontConn : public std::enable_shared_from_this<FrontConn> {
 public:
  FrontConn(FrontShard& shard, tcp::socket socket)
      : shard_(shard), front_(shard.front), stream_(std::move(socket)) {
    open_it_ = shard_.open.insert(shard_.open.end(), this);
  }

  void Start(bool keep_alive) {
    if (closed_) return;
    SetEvictable(true);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(front_.limits.header_bytes));
    // The length is judged once the header is in, with the route known. (An empty limit would
    // compare as smaller than any length in this version of the parser.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(keep_alive ? front_.limits.keep_alive_timeout
                                     : front_.limits.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Frees the descriptor at once; the handlers still pending see it closed.
  void Close() {
    if (closed_) return;
    closed_ = true;
    SetEvictable(false);
    shard_.open.erase(open_it_);
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void SetEvictable(bool on) {
    if (on == evictable_) return;
    evictable_ = on;
    if (on) {
      evict_it_ = shard_.evictable.insert(shard_.evictable.end(), this);
    } else {
      shard_.evictable.erase(evict_it_);
    }
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    SetEvictable(false);
    if (ec == http::error::header_limit) return Refuse(431, kHeaderTooLarge);
    if (IsParseError(ec)) return Refuse(400, kBadRequest);
    if (ec) return Close();

    auto& req = parser_->get();
    size_t count = static_cast<size_t>(std::distance(req.begin(), req.end()));
    if (count > front_.limits.header_count) return Refuse(431, kHeaderTooLarge);

    // Framing the parser lets through: a transfer coding other than chunked alone, a length
    // beside chunked, a second Host.
    auto te = req.find(http::field::transfer_encoding);
    if (te != req.end() &&
        (!IEquals(View(te->value()), "chunked") || req.count(http::field::transfer_encoding) > 1 ||
         req.count(http::field::content_length) > 0))
      return Refuse(400, kBadRequest);
    if (req.count(http::field::host) != 1) return Refuse(400, kBadRequest);
    // Only names that mean this machine: anything else is a page of another site that reached
    // the port by a rebound name.
    std::string_view host = View(req[http::field::host]);
    std::string suffix = ":" + std::to_string(front_.port);
    bool own_host = host.size() > suffix.size() &&
                    host.substr(host.size() - suffix.size()) == suffix &&
                    (host.substr(0, host.size() - suffix.size()) == "127.0.0.1" ||
                     IEquals(host.substr(0, host.size() - suffix.size()), "localhost"));
    if (!own_host) return Refuse(421, kWrongHost);

    std::string_view target = View(req.target());
    if (target.empty() || target.front() != '/') return Refuse(400, kBadRequest);
    switch (req.method()) {
      case http::verb::get:
      case http::verb::head:
      case http::verb::options:
      case http::verb::post:
      case http::verb::put:
      case http::verb::patch:
      case http::verb::delete_:
        break;
      default:
        return Refuse(400, kBadRequest);
    }

    head_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive();
    request_.api.method = std::string(req.method_string());
    request_.api.path = DecodePath(target);
    request_.api.body.clear();
    request_.api.cut = false;
    auto token = req.find("X-Kolm-Token");
    request_.has_token = token != req.end();
    request_.token = request_.has_token ? std::string(token->value()) : std::string();

    bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (!front_.handlers.needs_worker(request_)) {
      // Nothing past the header is read for it; the connection ends after the answer.
      if (has_body) keep_alive_ = false;
      return Answer(front_.SafeAnswer(request_), true);
    }
    if (!has_body && keep_alive_ && !head_ && front_.handlers.ready) {
      // A cached answer goes out from here: no worker, no hand-off between threads.
      if (auto wire = front_.handlers.ready(request_)) return AnswerReady(std::move(wire));
    }
    if (!has_body) return Dispatch();
    if (parser_->content_length() && *parser_->content_length() > kMaxBody) {
      request_.api.cut = true;
      keep_alive_ = false;
      return Dispatch();
    }
    if (IEquals(View(req[http::field::expect]), "100-continue")) {
      continue_.emplace(http::status::continue_, 11);
      stream_.expires_after(front_.limits.write_timeout);
      return http::async_write(stream_, *continue_,
                               [self = shared_from_this()](error_code wec, size_t) {
                                 if (wec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (closed_) return;
    parser_->body_limit(kMaxBody);
    stream_.expires_after(front_.limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      request_.api.cut = true;
      keep_alive_ = false;
    } else if (IsParseError(ec)) {
      return Refuse(400, kBadRequest);
    } else if (ec) {
      return Close();
    } else {
      request_.api.body = std::move(parser_->get().body());
    }
    Dispatch();
  }

  // Runs the handler on a worker; the answer comes back to the I/O thread.
  void Dispatch() {
    stream_.expires_never();
    auto self = shared_from_this();
    HttpFront::Impl* front = &front_;
    FrontShard* shard = &shard_;
    bool queued = front_.pool.Submit([self, front, shard, req = std::move(request_)] {
      ApiResponse out = front->SafeAnswer(req);
      asio::post(shard->io,
                 [self, out = std::move(out)]() mutable { self->Answer(std::move(out), false); });
    });
    if (!queued) Answer(ErrorJSON(503, kBusy), false);
  }

  void Refuse(int status, const char* message) {
    keep_alive_ = false;
    head_ = false;
    Answer(ErrorJSON(status, message), true);
  }

  // An authorised answer prepared whole; shared with every connection that sends it.
  void AnswerReady(std::shared_ptr<const std::string> wire) {
    SetEvictable(false);
    ready_ = std::move(wire);
    stream_.expires_after(front_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(*ready_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->ready_.reset();
                        self->OnWritten(ec);
                      });
  }

  void Answer(ApiResponse out, bool evictable) {
    if (closed_) return;
    auto& res = response_.emplace();
    FillResponse(res, std::move(out), keep_alive_, head_);
    // A refusal or a page may be dropped to make room; an authorised answer may not.
    SetEvictable(evictable);
    stream_.expires_after(front_.limits.write_timeout);
    http::async_write(stream_, res,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    if (closed_) return;
    SetEvictable(false);
    response_.reset();
    if (ec) return Close();
    if (keep_alive_) return Start(true);
    // Our side ends; what the client still sends is read and dropped for a moment so that
    // the answer is not lost to a reset.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    SetEvictable(true);
    stream_.expires_after(front_.limits.linger);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec || self->closed_) return self->Close();
                              self->Drain();
                            });
  }

  FrontShard& shard_;
  HttpFront::Impl& front_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> continue_;
  std::shared_ptr<const std::string> ready_;
  FrontRequest request_;
  bool head_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  bool evictable_ = false;
  std::list<FrontConn*>::iterator open_it_, evict_it_;
  char drain_[4096];
};

bool FrontShard::EvictOldest() {
  if (evictable.empty()) return false;
  evictable.front()->Close();
  return true;
}

void FrontShard::Adopt(int fd) {
  if (stopped || (open.size() >= cap && !EvictOldest())) {
    ::close(fd);
    return;
  }
  tcp::socket socket(io);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::make_shared<FrontConn>(*this, std::move(socket))->Start(false);
}

void FrontShard::CloseAll() {
  stopped = true;
  while (!open.empty()) open.front()->Close();
}

void HttpFront::Impl::AcceptLoop() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec == asio::error::operation_aborted || shards[0]->stopped) return;
    AcceptReady();
  });
}

void HttpFront::Impl::AcceptReady() {
  // A bounded batch, so that reads and writes of open connections go on during a flood.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (shards[0]->EvictOldest()) continue;
        // Nothing to drop here: try again shortly rather than spin on a readable listener.
        accept_pause->expires_after(std::chrono::milliseconds(50));
        accept_pause->async_wait([this](error_code ec) {
          if (!ec && !shards[0]->stopped) AcceptLoop();
        });
        return;
      }
      break;
    }
    int one = 1;
    // Answers go out as header and body; without this the second waits for a delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FrontShard* shard = shards[next_shard].get();
    next_shard = (next_shard + 1) % active_shards;
    if (shard == shards[0].get()) {
      shard->Adopt(fd);
    } else {
      asio::post(shard->io, [shard, fd] { shard->Adopt(fd); });
    }
  }
  AcceptLoop();
}

HttpFront::HttpFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string HttpFront::KeptAliveWire(const ApiResponse& answer) {
  return KeptAliveWire(answer.status, answer.content_type, answer.body);
}

std::string HttpFront::KeptAliveWire(int status, const std::string& content_type,
                                     std::string_view body) {
  // The header alone is serialised; the body, large for a big state, is copied once.
  http::response<http::string_body> res;
  FillResponse(res, ApiResponse{status, content_type, {}}, true, true);
  res.content_length(body.size());
  std::ostringstream header;
  header << res.base();
  std::string wire = std::move(header).str();
  wire.reserve(wire.size() + body.size());
  wire += body;
  return wire;
}

Result<std::unique_ptr<HttpFront>> HttpFront::Bind(FrontLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // Connections are spread over a few I/O threads, as many as there are cores to run them.
  cpu_set_t cpus;
  size_t cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  size_t n = std::clamp<size_t>(cores, 1, 4);
  size_t cap = ConnectionCap(limits.max_connections);
  for (size_t i = 0; i < n; ++i) {
    impl->shards.push_back(std::make_unique<FrontShard>(*impl));
    impl->shards.back()->cap = std::max<size_t>(1, cap / n);
  }
  impl->acceptor.emplace(impl->shards[0]->io);
  impl->accept_pause.emplace(impl->shards[0]->io);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error("der lokale Dienst konnte keinen Port auf 127.0.0.1 öffnen");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("der lokale Dienst konnte keinen Port auf 127.0.0.1 öffnen");
  }
  impl->port = ntohs(addr.sin_port);
  error_code ec;
  impl->acceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error("der lokale Dienst konnte keinen Port auf 127.0.0.1 öffnen");
  }
  return std::unique_ptr<HttpFront>(new HttpFront(std::move(impl)));
}

HttpFront::~HttpFront() {
  Stop();
}

int HttpFront::port() const {
  return impl_->port;
}

void HttpFront::Serve(Handlers handlers) {
  Impl& f = *impl_;
  if (f.serving) return;
  f.handlers = std::move(handlers);
  f.pool.Start(f.limits.workers);
  // Shards whose thread cannot be started get no connections; their share of the cap is lost.
  for (auto& shard : f.shards) {
    try {
      shard->thread = std::thread([s = shard.get()] {
        auto guard = asio::make_work_guard(s->io);
        for (;;) {
          try {
            s->io.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "kolm: lokaler Dienst: %s\n", e.what());
          }
        }
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "kolm: der lokale Dienst konnte nicht starten: %s\n", e.what());
      break;
    }
    ++f.active_shards;
  }
  f.serving = f.active_shards > 0;
  if (f.serving) asio::post(f.shards[0]->io, [&f] { f.AcceptLoop(); });
}

void HttpFront::Stop() {
  Impl& f = *impl_;
  if (f.serving) {
    f.serving = false;
    for (auto& shard : f.shards) {
      if (!shard->thread.joinable()) continue;
      std::promise<void> closed;
      asio::post(shard->io, [&f, s = shard.get(), &closed] {
        if (s == f.shards[0].get()) {
          error_code ignored;
          f.acceptor->close(ignored);
          f.accept_pause->cancel();
        }
        s->CloseAll();
        closed.set_value();
      });
      closed.get_future().wait();
    }
  }
  // Running handlers finish; their answers find the connections closed.
  f.pool.Stop();
  for (auto& shard : f.shards) {
    shard->io.stop();
    if (shard->thread.joinable()) shard->thread.join();
  }
}

}  // namespace kolm::local
