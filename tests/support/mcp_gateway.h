// The hub's MCP gateway for tests: an event stream that carries requests to the connected tool
// server, and the POST route its answers come back on. Runs on 127.0.0.1 in the test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
struct Response;
}

namespace kolm::testing {

class McpGateway {
 public:
  struct Post {
    Json message;
    std::string request_id;  // the Mcp-Request-Id header
    std::string session_id;  // the Mcp-Session-Id header
  };

  explicit McpGateway(std::string api_key);
  // Accepts every key the check accepts (e.g. the keys a hub model has issued).
  explicit McpGateway(std::function<bool(const std::string&)> key_ok);
  ~McpGateway();

  // The two routes of "/api/mcp", for a server that is not the gateway's own (the shared test
  // hub mounts them). Start and Stop then only concern the own server; End ends the streams.
  void HandleStream(const std::string& authorization, const std::string& session, httplib::Response& res);
  void HandlePost(const std::string& authorization, const std::string& body, const std::string& request_id,
                  const std::string& session_id, httplib::Response& res);
  void End();

  // Listens on 127.0.0.1:port (0: any free port). Start again after Stop for a hub restart.
  void Start(int port = 0);
  // Ends every stream and closes the listener; what was recorded stays.
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers every request with this status from now on (401 or 403 to refuse the key).
  void RefuseWith(int status);

  // Waits for the n-th hub/register request (1-based) and returns its params.
  std::optional<Json> WaitForRegister(int n, std::chrono::milliseconds timeout);
  // Sends a request over the newest stream and waits for the POSTed answer.
  std::optional<Post> Request(const std::string& method, const Json& params,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends raw event data over the newest stream, e.g. text that is no JSON.
  void SendEvent(const std::string& data);
  // Waits for a POSTed message that matches.
  std::optional<Post> WaitForPost(const std::function<bool(const Post&)>& match, std::chrono::milliseconds timeout);
  int streams_opened() const;

 private:
  struct Stream {
    std::deque<std::string> events;
    bool closed = false;
  };
  bool Authorised(const std::string& authorization, httplib::Response& res);
  std::optional<Post> WaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool(const Post&)>& match,
                                 std::chrono::milliseconds timeout);

  const std::function<bool(const std::string&)> key_ok_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int refuse_ = 0;
  bool stopping_ = false;
  int next_session_ = 0;
  int next_id_ = 0;
  int streams_opened_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<Json> registers_;
  std::vector<Post> posts_;
};

}  // namespace kolm::testing
