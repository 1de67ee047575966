// The test hub: an HTTP(S) server inside the test process on 127.0.0.1 that answers like the hub
// and records every request.
//
// Extending it: a test scripts a path with On(method, path, handler) or one of the shortcuts
// (Answer, Procedure); a handler gets the recorded request and fills the httplib response. The
// handler factories below (Hang, Slow, CutBody, Oversized, Streamed) give the faulty hubs.
// Ready-made hub procedures live in the model (ServeModel): me.get, the API key procedures,
// space.mySpaces and /api/upload. A later subsystem adds its procedures as handlers of its own
// (a function next to its tests that calls On), or, when many tests share them, as another
// Serve... method here; never as a copy of this server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"

namespace kolm::testing {

class McpGateway;
class TunnelHub;

struct HubPart {
  std::string name, filename, content_type, content;
};

// One request as the hub received it.
struct HubRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::string input;   // the decoded "input" query parameter, empty when none
  std::string body;    // raw body (not for multipart, see parts)
  std::vector<HubPart> parts;
  httplib::Headers headers;  // names compared without regard to case

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const;
  const HubPart* Part(const std::string& name) const;
};

// One upload to /api/upload as the hub received it (test_hub_uploads.cc).
struct HubUpload {
  std::string cookie, space_id, filename, content_type, content;
};

// Where a procedure's value sits in the answer.
enum class Shape { kJson, kPlain };  // result.data.json, result.data
std::string ProcedureAnswer(const Json& value, Shape shape = Shape::kJson);
std::string ProcedureError(const std::string& message, Shape shape = Shape::kJson);

// A free port that nothing listens on (bound and closed again).
int ClosedPort();

class TestHub {
 public:
  using Handler = std::function<void(const HubRequest&, httplib::Response&)>;

  struct Options {
    bool tls = false;  // HTTPS with a self-signed certificate no system trusts
    // Bytes kept of each body or multipart part; the rest is read and dropped.
    size_t record_limit = SIZE_MAX;
    // The tunnel endpoint "/api/tunnels/ws" on the hub's own address (plain http only): the
    // address then belongs to a front that passes every other request on to this hub.
    bool tunnels = false;
    // Besides every key the model issued, the tunnel endpoint and the gateway accept this one.
    std::string tool_key = "tool-key";
  };
  TestHub();
  explicit TestHub(Options options);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:PORT (https:// with tls)
  std::string url() const;

  // Scripts method + path (no query); a later call replaces the earlier handler.
  void On(const std::string& method, const std::string& path, Handler handler);
  void Answer(const std::string& method, const std::string& path, int status, std::string body,
              std::string content_type = "application/json");
  void Procedure(const std::string& method, const std::string& path, const Json& value,
                 Shape shape = Shape::kJson);

  std::vector<HubRequest> Requests() const;
  std::vector<HubRequest> RequestsTo(const std::string& path) const;
  size_t Count(const std::string& path) const;
  // Waits until count requests to path arrived; false after the time limit.
  bool WaitForCount(const std::string& path, size_t count,
                    std::chrono::milliseconds limit = kStepLimit) const;

  // Handlers for faulty hubs.
  Handler Hang();  // never answers; released when the hub ends
  static Handler Slow(std::chrono::milliseconds delay, Handler then);
  // Announces announced bytes, sends prefix and closes the connection.
  static Handler CutBody(std::string prefix, size_t announced);
  static Handler Oversized(size_t bytes, char fill = 'x');
  // Sends the chunks one by one (chunked transfer), with gap between them.
  static Handler Streamed(std::vector<std::string> chunks,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0));

  // A small hub with state, answering the procedures of the hub client.
  struct Key {
    std::string id, name, created_at, key;
  };
  struct Model {
    std::string user_id = "user-1";
    std::string space_id = "space-1";
    Shape shape = Shape::kJson;
    std::vector<Json> spaces;  // rows of space.mySpaces
    std::vector<Key> keys;
    // getApiKeys answers only this form of its input: {"spaceId":..} or {"json":{"spaceId":..}}.
    bool keys_input_wrapped = false;
    int next_key = 1;
    // When set, the procedures answer 401 to a request whose Cookie header lacks this text.
    std::string require_cookie;
    // Lines of the /api/upload answer.
    std::vector<std::string> upload_lines = {R"({"type":"progress","progress":50})",
                                             R"({"type":"complete"})"};
    // The next this many uploads are refused with this status and body (each refusal counts it
    // down).
    int upload_refusals = 0;
    // While set, the tunnel endpoint and the gateway refuse every key (the hub revoked them).
    bool refuse_tool_keys = false;
    int upload_refusal_status = 500;
    std::string upload_refusal_body = "Ablage voll";
  };
  // Every upload received so far, refused ones included, in order of arrival.
  std::vector<HubUpload> Uploads() const;
  // Installs the model's handlers; the model is changed through WithModel.
  void ServeModel();

  // The tunnel side (only with Options::tunnels): public ports, tunnel ids, dropped links.
  TunnelHub& tunnels();
  // Mounts the MCP gateway on "/api/mcp" (event stream out, answers POSTed back); the same
  // gateway on every call.
  McpGateway& ServeMcpGateway();
  // Options::tool_key or a key of the model.
  bool ToolKeyOk(const std::string& key) const;
  void WithModel(const std::function<void(Model&)>& fn);
  Model ModelCopy() const;

  // The composer's procedures (/api/me, the space, its assistants and models, /api/chat),
  // scripted through the handle (test_hub_composer.h); the handle must not outlive the hub.
  class ComposerScript;
  std::shared_ptr<ComposerScript> ServeComposer();

 private:
  void Route(const httplib::Request& req, httplib::Response& res, HubRequest rec);
  HubRequest Record(const httplib::Request& req) const;

  Options options_;
  std::unique_ptr<TunnelHub> tunnels_;
  std::unique_ptr<McpGateway> gateway_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Handler> handlers_;  // "METHOD path"
  std::vector<HubRequest> requests_;
  Model model_;

  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool ending_ = false;
};

}  // namespace kolm::testing
