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
#include "base/testing/wait.h"

namespace httplib {
class Server;
struct Response;
}

namespace kolm::testing {

class TestHub;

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

  // Listens on 127.0.0.1:port (0: any free port). Start again after Stop for a hub restart.
  void Start(int port = 0);
  // Serves /api/mcp on the shared test hub instead of a listener of its own, for tests where
  // the same hub also answers the app's other requests. Stop (or the destructor) takes it off.
  void ServeOn(TestHub& hub);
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
                              std::chrono::milliseconds timeout = kStepLimit);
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
  void OpenStream(const std::string& authorization, std::string session, httplib::Response& res);
  void Receive(const std::string& authorization, const std::string& request_id, const std::string& session,
               const std::string& body, httplib::Response& res);
  std::optional<Post> WaitLocked(std::unique_lock<std::mutex>& lk, const std::function<bool(const Post&)>& match,
                                 std::chrono::milliseconds timeout);

  const std::function<bool(const std::string&)> key_ok_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  TestHub* hub_ = nullptr;
  int active_ = 0;  // handlers and streams still running on the shared hub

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
