// The MCP tool server: JSON-RPC 2.0 messages in, answers out, independent of the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolm::mcp {

// What a running tool may look at: when it must be done, and whether the server gave up on it.
struct CallContext {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  bool Cancelled() const { return cancelled && cancelled->load(); }
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  // The text answer, or the German error that becomes a JSON-RPC error.
  std::function<Result<std::string>(const Json& arguments, const CallContext& ctx)> run;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

// One outgoing message; request_id is the id (as text) of the request it answers, empty for
// notifications. Called from several threads, so it must be safe for that.
using SendFn = std::function<void(const std::string& body, const std::string& request_id)>;

struct ServerOptions {
  std::chrono::milliseconds call_timeout{30000};
  size_t max_running_calls = 16;
  size_t remembered_ids = 200;
  size_t max_message_bytes = 4 << 20;
};

class McpServer {
 public:
  McpServer(ServerInfo info, std::vector<Tool> tools, ServerOptions options = {});
  // Waits for the calls still running; the tools end theirs by their deadline.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Handles one message text (a request, a notification, a response or a batch). Never throws;
  // bad input gets a JSON-RPC error. Tool calls answer later from their own thread.
  void Handle(std::string_view message, const SendFn& send);

  // Answers (result or error) to requests this side sent, e.g. the hub's reply to a register.
  void SetResponseHandler(std::function<void(const Json& message)> handler);

  // A new session: request ids seen before may come again.
  void ResetSession();

  const ServerInfo& info() const { return info_; }
  size_t running_calls() const;

 private:
  struct Call;
  void HandleOne(const Json& msg, const SendFn& send);
  void StartCall(const Json& id, const Json& params, const SendFn& send);
  bool Remember(const std::string& key);
  void Watchdog();

  const ServerInfo info_;
  const std::vector<Tool> tools_;
  const ServerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::deque<std::string> seen_order_;
  std::list<std::shared_ptr<Call>> running_;
  std::function<void(const Json&)> on_response_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// JSON-RPC texts built the same way by every transport.
std::string ErrorMessage(const Json& id, int code, std::string_view message);
std::string ResultMessage(const Json& id, const Json& result);
std::string RequestMessage(const Json& id, std::string_view method, const Json& params);
// The id as the Mcp-Request-Id header carries it: a string as is, a number in decimal.
std::string IdText(const Json& id);

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kServerError = -32000;

}  // namespace kolm::mcp
