// A small hub for tests: answers the composer's calls from a script, records what it was asked,
// and streams chat answers in chunks that a test may hold back or break off. Also gives the
// composer hub calls made with a plain HTTP client, standing in for the hub client.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/composer/hub_chat.h"

namespace kolm::testing {

class StandInHub {
 public:
  struct Seen {
    std::string method, path, target, body, cookie;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct ChatScript {
    int status = 200;
    std::vector<std::string> chunks;
    // The answer waits before this chunk until Release; -1 never waits.
    int hold_before = -1;
    // The connection is dropped after the last chunk, without the end of the answer.
    bool break_off = false;
  };

  StandInHub() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::unique_lock<std::mutex> lock(mu_);
      if (req.path == "/api/chat") {
        ChatScript script = chats_.empty() ? ChatScript{200, {"0:\"ok\"\n"}} : chats_.front();
        if (chats_.size() > 1) chats_.pop_front();
        lock.unlock();
        Stream(res, std::move(script));
        return;
      }
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("{}", "application/json");
        return;
      }
      Reply r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be missed and the join would wait forever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandInHub() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = 1 << 20;
      stopped_ = true;
    }
    gate_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers for a path (without query); several are used in turn, the last one repeats.
  void Answer(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }
  // Chat answers, used in turn; the last one repeats.
  void Chat(std::vector<ChatScript> scripts) {
    std::lock_guard<std::mutex> lock(mu_);
    chats_ = std::deque<ChatScript>(scripts.begin(), scripts.end());
  }
  // Lets one held chat answer go on.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    gate_.notify_all();
  }
  // Blocks until a chat answer waits at its hold.
  void WaitHeld(int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    gate_.wait(lock, [&] { return held_ >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }

  // The composer's hub calls, made with a plain client as the hub client would make them.
  static local::ComposerDeps Deps() {
    using namespace kolm::local;
    ComposerDeps d;
    d.cookie = [](const std::string& address,
                  const Director::CookieHook& cookies) -> Result<std::string> {
      if (!cookies) return Error("Bitte zuerst in KOLM AI anmelden.");
      std::string c = cookies(address.substr(address.find("://") + 3));
      if (c.empty()) return Error("Bitte zuerst in KOLM AI anmelden.");
      return c;
    };
    d.request = [](const std::string& address, const std::string& cookie, const std::string& method,
                   const std::string& path,
                   const std::optional<std::string>& body) -> Result<HubAnswer> {
      httplib::Client cli(address);
      cli.set_url_encode(false);  // the path comes escaped already
      httplib::Headers h{{"Cookie", cookie}};
      auto res = method == "GET" ? cli.Get(path, h)
                                 : cli.Post(path, h, body.value_or(""), "application/json");
      if (!res) return Error("Die Instanz ist nicht erreichbar.");
      return HubAnswer{res->status, res->body.substr(0, local::kMaxHubAnswer)};
    };
    d.stream = [](const std::string& address, const std::string& cookie, const std::string& method,
                  const std::string& path, const std::optional<std::string>& body,
                  std::function<bool(std::string_view)> on_data) -> Result<int> {
      httplib::Client cli(address);
      cli.set_url_encode(false);
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
      req.body = body.value_or("");
      bool stopped = false;
      req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
        if (on_data(std::string_view(data, len))) return true;
        stopped = true;
        return false;
      };
      httplib::Response res;
      httplib::Error err = httplib::Error::Success;
      if (!cli.send(req, res, err) && !stopped) return Error("Die Instanz ist nicht erreichbar.");
      return res.status;
    };
    return d;
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({req.method, req.path, req.target, req.body, req.get_header_value("Cookie")});
  }

  void Stream(httplib::Response& res, ChatScript script) {
    res.status = script.status;
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream",
                                     [this, script, next](size_t, httplib::DataSink& sink) {
                                       if (*next == script.chunks.size()) {
                                         if (script.break_off) return false;
                                         sink.done();
                                         return true;
                                       }
                                       if (static_cast<int>(*next) == script.hold_before) {
                                         std::unique_lock<std::mutex> lock(mu_);
                                         ++held_;
                                         gate_.notify_all();
                                         gate_.wait(lock, [&] { return released_ > 0; });
                                         --released_;
                                         if (stopped_) return false;
                                       }
                                       const std::string& c = script.chunks[(*next)++];
                                       return sink.write(c.data(), c.size());
                                     });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable gate_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::deque<ChatScript> chats_;
  std::vector<Seen> seen_;
  int held_ = 0;
  int released_ = 0;
  bool stopped_ = false;
};

}  // namespace kolm::testing
