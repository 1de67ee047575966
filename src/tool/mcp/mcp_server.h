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

// Set once the server gives up on a call (the client cancelled it, it timed out, the server
// stops). A tool that waits on something else (a database) hangs a hook on it that ends that
// wait; the hook runs on the server's own thread, never under a lock of the tool's.
class CancelSignal {
 public:
  bool set() const { return set_.load(); }
  void Set() { set_.store(true); }
  // Runs the hook once the signal is set, until the returned registration is dropped. A hook
  // may still run shortly after: a tool that sees set() after dropping it must not trust
  // whatever the hook ended (e.g. close the session).
  std::shared_ptr<void> OnSet(std::function<void()> hook);
  // The server's side: runs the hook of a set signal, at most once. False if none was run.
  bool RunHook();

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::function<void()> hook_;
  bool ran_ = false;
};

// What a running tool may look at: when it must be done, and whether the server gave up on it.
struct CallContext {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<CancelSignal> cancel;
  bool Cancelled() const { return cancel && cancel->set(); }
};

// What a host may assume about a tool without asking the user: its display name, and whether a
// call only reads, may destroy data, or reaches beyond the one system it serves.
struct ToolHints {
  std::string title;
  bool read_only = true;
  bool destructive = false;  // only meaningful when !read_only
  bool open_world = false;
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  // The text answer, or the German error: a result with isError, or a JSON-RPC error for the hub.
  std::function<Result<std::string>(const Json& arguments, const CallContext& ctx)> run;
  ToolHints hints = {};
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
  // How long a stop waits for the cancelled calls to end.
  std::chrono::milliseconds stop_grace{900};
};

class McpServer {
 public:
  McpServer(ServerInfo info, std::vector<Tool> tools, ServerOptions options = {});
  // Waits for the calls still running; the tools end theirs by their deadline.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Handles one message text (a request, a notification, a response or a batch). Never throws;
  // bad input gets a JSON-RPC error, a response is never answered. Tool calls answer later from
  // their own thread; a batch gets one array once all of its requests are answered, where the
  // session's protocol version has batches.
  void Handle(std::string_view message, const SendFn& send);

  // Answers (result or error) to requests this side sent, e.g. the hub's reply to a register.
  void SetResponseHandler(std::function<void(const Json& message)> handler);

  // A new session: request ids seen before may come again, and the version is negotiated anew.
  void ResetSession();

  // Over stdio the client is an MCP client: a failing tool call is a result with isError, an
  // unknown method -32601, bad tool arguments -32602. The hub's gateway gets every failure as
  // -32000 with the message, as its other tool servers answer it.
  void SetMcpErrors(bool on) { mcp_errors_ = on; }

  // Cancels every running call and waits up to the stop grace for them to end; true when none
  // runs any more. New calls are refused from then on.
  bool Stop();

  // An error answer as the negotiated version spells an unknown id: null, or from 2025-11-25
  // on no member at all (its schema allows a string or number only).
  std::string ErrorAnswer(const Json& id, int code, std::string_view message) const;

  const ServerInfo& info() const { return info_; }
  size_t running_calls() const;

 private:
  struct Call;
  struct Batch;
  void HandleBatch(const Json& batch, const SendFn& send);
  // True when the answer comes later, from the call's thread; drop is run if it never comes.
  bool HandleOne(const Json& msg, const SendFn& send, const std::function<void()>& drop = {});
  bool StartCall(const Json& id, const Json& params, const SendFn& send,
                 const std::function<void()>& drop);
  std::string Version() const;
  std::string ToolError(const Json& id, std::string_view text) const;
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
  std::string version_;  // negotiated by initialize; empty before
  bool stopping_ = false;
  bool refusing_ = false;
  std::atomic<bool> mcp_errors_{false};
  std::thread watchdog_;
};

// The end of serving: Stop(), and when a call still runs after the grace, the end of the
// process with status 0 (a stop is no failure).
void EndServing(McpServer& server);

// JSON-RPC texts built the same way by every transport.
std::string ErrorMessage(const Json& id, int code, std::string_view message, bool omit_null_id = false);
std::string ResultMessage(const Json& id, const Json& result);
std::string RequestMessage(const Json& id, std::string_view method, const Json& params);
// The id as the Mcp-Request-Id header carries it: a string as is, a number in decimal.
std::string IdText(const Json& id);

// The id of a message too large to parse, read on the fly: the top-level "id" member, wherever
// it stands, or null when there is none or it is not a valid id.
class IdScanner {
 public:
  void Feed(std::string_view bytes);
  Json id() const;

 private:
  void Step(char c);
  int depth_ = 0;
  bool in_string_ = false, escape_ = false;
  bool expect_key_ = false, after_id_key_ = false, want_value_ = false;
  enum class Capture { kNone, kKey, kValue, kNumber } capture_ = Capture::kNone;
  std::string token_;
  std::string raw_id_;
};

// Why the arguments do not fit the tool's input schema (German, naming the argument), or
// empty when they fit. Knows the parts of JSON Schema the tools use.
std::string SchemaMismatch(const Json& schema, const Json& arguments);

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerError = -32000;

}  // namespace kolm::mcp
