#include "local/server/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/random.h"
#include "base/text.h"

namespace kolm::local {
namespace {

// Each connection gets a thread of its own: some handlers block for long (connection tests,
// packing, pickers) and must not hold up the others.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

const char kUnauthorized[] = "nicht berechtigt";

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const EmbeddedTree* pages,
                                              Director::ChangeHook on_change,
                                              std::shared_ptr<CredentialStore> secrets) {
  std::unique_ptr<Server> s(new Server());
  s->http_ = std::make_unique<httplib::Server>();
  // Socket options reach the listener only when it is created, so they are set before the bind.
  int listener = -1;
  s->http_->set_socket_options([&listener](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Answers go out as two writes; without this the second waits for a delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The library opens the listener without close-on-exec; children must not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    listener = fd;
  });
  s->port_ = s->http_->bind_to_any_port("127.0.0.1");
  // The option hook refers to a local; nothing may call it once the listener exists.
  s->http_->set_socket_options([](int) {});
  if (s->port_ <= 0) return Error("der lokale Dienst konnte keinen Port auf 127.0.0.1 öffnen");
  // The library listens with a backlog of 5; many clients connecting at once would be dropped
  // into SYN retries. listen() again only raises the backlog.
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  auto token = RandomHex(16);
  if (!token.ok()) return token.error();
  s->dir_ = std::make_unique<Director>(std::move(on_change), std::move(secrets));
  s->token_ = std::move(token).value();
  s->pages_ = pages;
  s->InitSnapshotCache();
  s->RegisterRoutes();
  return s;
}

Server::~Server() {
  Stop();
}

void Server::Serve() {
  auto& h = *http_;
  h.new_task_queue = [] { return new ThreadPerConnection(); };
  // The body limit is ours (1 MiB, then cut); the library must not answer 413 on its own.
  h.set_payload_max_length(std::numeric_limits<size_t>::max());
  // Handlers may block for long; nothing may cut them off.
  h.set_read_timeout(24 * 3600);
  h.set_write_timeout(24 * 3600);
  h.set_keep_alive_max_count(std::numeric_limits<size_t>::max());

  auto answer = [this](const httplib::Request& req, httplib::Response& res, ApiRequest api) {
    bool has_token = req.has_header("X-Kolm-Token");
    ApiResponse out = Dispatch(api, req.get_header_value("X-Kolm-Token"), has_token);
    res.status = out.status;
    if (out.content_type == "application/json") res.set_header("Cache-Control", "no-store");
    if (!out.body.empty() || out.status != 405) res.set_content(out.body, out.content_type);
  };
  h.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
    bool has_length = req.has_header("Content-Length");
    bool chunked = req.has_header("Transfer-Encoding");
    bool reads_whole = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    // A body sent with GET or OPTIONS would be read whole by the library; refuse large ones.
    if (reads_whole && req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
      res.status = 413;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without a length a request has no body; the library would wait for the connection to end.
    if (!reads_whole && !has_length && !chunked) {
      answer(req, res, ApiRequest{req.method, req.path, {}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [answer](const httplib::Request& req, httplib::Response& res) {
    ApiRequest api{req.method, req.path, req.body.substr(0, kMaxBody)};
    answer(req, res, std::move(api));
  };
  auto with_body = [this, answer](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    ApiRequest api{req.method, req.path, {}};
    bool authorised = ConstantTimeEquals(req.get_header_value("X-Kolm-Token"), token_);
    // Only an authorised API call gets its body kept; the rest is drained and dropped.
    bool keep = authorised && routes_.count(req.path) > 0;
    reader([&](const char* data, size_t len) {
      if (keep && api.body.size() < kMaxBody)
        api.body.append(data, std::min(len, kMaxBody - api.body.size()));
      return true;
    });
    answer(req, res, std::move(api));
  };
  h.Get(".*", plain);
  h.Options(".*", plain);
  h.Post(".*", with_body);
  h.Put(".*", with_body);
  h.Patch(".*", with_body);
  h.Delete(".*", with_body);

  StartSnapshotCache();
  serve_thread_ = std::thread([this] {
    http_->listen_after_bind();
    listen_ended_ = true;
  });
}

void Server::Stop() {
  if (!http_) return;
  // stop() does nothing until the listener thread has begun; it would then accept for ever.
  if (serve_thread_.joinable())
    while (!http_->is_running() && !listen_ended_) std::this_thread::yield();
  http_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

std::string Server::URL(std::string_view page, std::string_view section) const {
  std::string query;
  if (!section.empty()) query = "section=" + FormEscape(section) + "&";
  query += "token=" + FormEscape(token_);
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(page) + "?" + query;
}

void Server::SetHooks(Hooks hooks) {
  dir_->set_cookies(hooks.cookies);
  dir_->SetNotifyHook(hooks.notify);
  hooks_ = std::move(hooks);
  dir_->mu.Touch();  // a snapshot built without these hooks is no longer the answer
}

void Server::AddRoute(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

void Server::AddStartupStep(int order, std::function<void()> step) {
  startup_steps_.emplace(order, std::move(step));
}

void Server::ReconnectSaved() {
  for (auto& [order, step] : startup_steps_) step();
}

ApiResponse Server::Dispatch(const ApiRequest& req, std::string_view token_header, bool has_token) {
  auto route = routes_.find(req.path);
  if (route == routes_.end()) return ServeStatic(req);
  if (!has_token || !ConstantTimeEquals(token_header, token_)) return ErrorJSON(401, kUnauthorized);
  return route->second(req);
}

ApiResponse Server::ServeStatic(const ApiRequest& req) const {
  std::string_view path = req.path;
  if (StartsWith(path, "/")) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const EmbeddedFile* f = pages_ ? pages_->Find(path) : nullptr;
  if (!f) return ApiResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  return ApiResponse{200, std::string(ContentTypeFor(f->path)), std::string(f->data)};
}

}  // namespace kolm::local
