/*
 * Plays the hub's side of /api/mcp: a GET opens an event stream that carries JSON-RPC messages to
 * the client, and a POST brings the client's messages in. The routes sit either on a server of its
 * own (Start) or on a TestHub (ServeOn), and both lead to OpenStream and Receive. Request ties the
 * two directions together by sending an event and waiting for the post with the same id. Handlers
 * and test code share the streams, posts and counters under mu_, with cv_ announcing new ones.
 * Handlers hold a pointer to this object, so Stop has to run before it goes.
 */
#include "tests/support/mcp_gateway.h"

#include <httplib.h>

#include "tests/support/test_hub.h"

namespace kolm::testing {

McpGateway::McpGateway(std::string api_key) : key_(std::move(api_key)) {}

McpGateway::~McpGateway() { Stop(); }

// Takes mu_ itself, so callers must not hold it yet. A set refusal comes before the key check and
// so hits the right key too.
bool McpGateway::Authorised(const std::string& authorization, httplib::Response& res) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_) {
    res.status = 503;
    return false;
  }
  if (refuse_) {
    res.status = refuse_;
    return false;
  }
  if (authorization != "Bearer " + key_) {
    res.status = 401;
    return false;
  }
  return true;
}

void McpGateway::OpenStream(const std::string& authorization, std::string session, httplib::Response& res) {
  if (!Authorised(authorization, res)) return;
  // Owned by both streams_ and the provider below, so Stop can clear the list while a provider
  // still uses its stream.
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A session named by the client is kept and echoed; without one the first stream gets
    // "session-1".
    if (session.empty()) session = "session-" + std::to_string(++next_session_);
    streams_.push_back(stream);
    ++streams_opened_;
    ++active_;
  }
  cv_.notify_all();
  res.set_header("Mcp-Session-Id", session);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lk(mu_);
        // The wait is cut at 100 ms so that a quiet stream still gets to the is_writable check and
        // ends once the client has gone.
        cv_.wait_for(lk, std::chrono::milliseconds(100),
                     [&] { return stopping_ || stream->closed || !stream->events.empty(); });
        if (stopping_ || stream->closed) return false;
        while (!stream->events.empty()) {
          std::string ev = "data: " + stream->events.front() + "\n\n";
          stream->events.pop_front();
          // Writing happens without the lock, so a slow client does not block posts or other
          // streams. The event was taken off the queue before, and the loop looks at the queue
          // afresh after locking again.
          lk.unlock();
          if (!sink.write(ev.data(), ev.size())) return false;
          lk.lock();
        }
        return sink.is_writable();
      },
      [this](bool) {
        // Runs when the server is done with the stream. Notifying under the lock keeps Stop, and
        // with it the end of cv_, from getting ahead of this call.
        std::lock_guard<std::mutex> lk(mu_);
        --active_;
        cv_.notify_all();
      });
}

void McpGateway::Receive(const std::string& authorization, const std::string& request_id,
                         const std::string& session, const std::string& body, httplib::Response& res) {
  if (!Authorised(authorization, res)) return;
  // Bad JSON does not throw here: it yields a discarded value, which is answered with 202 and
  // recorded like other posts.
  Json m = Json::parse(body, nullptr, false);
  Post p{m, request_id, session};
  std::lock_guard<std::mutex> lk(mu_);
  // A register call gets its result in the response itself. Other messages, replies to Request
  // among them, are only acknowledged.
  if (m.is_object() && m.value("method", "") == "hub/register") {
    registers_.push_back(m.value("params", Json::object()));
    res.set_content(DumpCompact(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"boundSpaceId", nullptr}}}}),
                    "application/json");
  } else {
    res.status = 202;
  }
  posts_.push_back(std::move(p));
  cv_.notify_all();
}

void McpGateway::Start(int port) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Lets the gateway be started again after a Stop.
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  server_->Get("/api/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    OpenStream(req.get_header_value("Authorization"), req.get_header_value("Mcp-Session-Id"), res);
  });
  server_->Post("/api/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    Receive(req.get_header_value("Authorization"), req.get_header_value("Mcp-Request-Id"),
            req.get_header_value("Mcp-Session-Id"), req.body, res);
  });
  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void McpGateway::ServeOn(TestHub& hub) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = false;
    // A set hub_ makes Stop take the hub's branch, so the hub must live until then.
    hub_ = &hub;
  }
  port_ = hub.port();
  hub.On("GET", "/api/mcp", [this](const HubRequest& req, httplib::Response& res) {
    OpenStream(req.Header("Authorization"), req.Header("Mcp-Session-Id"), res);
  });
  hub.On("POST", "/api/mcp", [this](const HubRequest& req, httplib::Response& res) {
    Receive(req.Header("Authorization"), req.Header("Mcp-Request-Id"), req.Header("Mcp-Session-Id"), req.body,
            res);
  });
}

void McpGateway::Stop() {
  if (hub_) {
    // The hub outlives this gateway: its routes stop pointing here, and the streams still
    // open end before this object may go.
    hub_->Answer("GET", "/api/mcp", 503, "");
    hub_->Answer("POST", "/api/mcp", 503, "");
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    // The flag stays with the old stream, so it ends even if a later start clears stopping_. The
    // wait below releases mu_, which the providers need to finish.
    for (auto& s : streams_) s->closed = true;
    streams_.clear();
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return active_ == 0; });
    hub_ = nullptr;
    return;
  }
  // Makes a second Stop harmless, such as the destructor's after an explicit one.
  if (!server_) return;
  {
    // The lock ends with this block: handlers need mu_ to finish, and the join waits for them.
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& s : streams_) s->closed = true;
    streams_.clear();
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
  server_.reset();
}

void McpGateway::RefuseWith(int status) {
  std::lock_guard<std::mutex> lk(mu_);
  // Zero lifts the refusal. Streams already open carry on, as only new requests are checked.
  refuse_ = status;
}

int McpGateway::streams_opened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return streams_opened_;
}

std::optional<Json> McpGateway::WaitForRegister(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return static_cast<int>(registers_.size()) >= n; })) return std::nullopt;
  // n counts from 1: for n = 2 the wait needs two registrations and returns index 1.
  return registers_[static_cast<size_t>(n - 1)];
}

void McpGateway::SendEvent(const std::string& data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // With no stream opened since the last Stop the event is dropped, not kept for later;
    // otherwise the newest stream gets it.
    if (streams_.empty()) return;
    streams_.back()->events.push_back(data);
  }
  cv_.notify_all();
}

// The caller holds lk. Posts are searched from the oldest on, those from before the call included,
// and match runs under mu_, so it must not call methods that lock it.
std::optional<McpGateway::Post> McpGateway::WaitLocked(std::unique_lock<std::mutex>& lk,
                                                       const std::function<bool(const Post&)>& match,
                                                       std::chrono::milliseconds timeout) {
  std::optional<Post> found;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& p : posts_)
      if (match(p)) {
        found = p;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<McpGateway::Post> McpGateway::WaitForPost(const std::function<bool(const Post&)>& match,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return WaitLocked(lk, match, timeout);
}

std::optional<McpGateway::Post> McpGateway::Request(const std::string& method, const Json& params,
                                                    std::chrono::milliseconds timeout) {
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = "hub-" + std::to_string(++next_id_);
  }
  // SendEvent locks mu_ itself, hence the closed block above. A reply that arrives before the wait
  // begins is still found, since posts are recorded.
  SendEvent(DumpCompact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
  std::unique_lock<std::mutex> lk(mu_);
  return WaitLocked(lk, [&](const Post& p) { return p.message.is_object() && p.message.value("id", Json()) == id; },
                    timeout);
}

}  // namespace kolm::testing
