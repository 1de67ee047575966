#include "tool/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kolm::mcp {
namespace {

// Collects what the server sends, from any thread.
class Outbox {
 public:
  SendFn fn() {
    return [this](const std::string& body, const std::string& id) {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.push_back({Json::parse(body), id});
      cv_.notify_all();
    };
  }
  // Waits until n messages arrived.
  std::vector<std::pair<Json, std::string>> Wait(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Json, std::string>> messages_;
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::vector<Tool> TestTools(Gate* gate) {
  return {
      {"echo", "gibt den Text zurück", {{"type", "object"}},
       [](const Json& a, const CallContext&) -> Result<std::string> {
         if (!a.contains("text")) return Error("das Argument \"text\" fehlt");
         return a["text"].get<std::string>();
       }},
      // Never answers on its own: waits for the gate or its cancellation.
      {"hang", "hängt", {{"type", "object"}},
       [gate](const Json&, const CallContext& ctx) -> Result<std::string> {
         std::unique_lock<std::mutex> lk(gate->mu);
         while (!gate->open && !ctx.Cancelled()) gate->cv.wait_for(lk, std::chrono::milliseconds(5));
         return std::string("spät");
       }},
  };
}

TEST(McpServer, AnswersTheProtocolMethods) {
  Gate gate;
  McpServer server({"test", "1.2.3", "Hinweise"}, TestTools(&gate));
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", out.fn());
  auto m = out.Wait(3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(m[0].first["result"]["serverInfo"]["name"], "test");
  EXPECT_EQ(m[0].first["result"]["instructions"], "Hinweise");
  EXPECT_EQ(m[0].second, "1");
  EXPECT_EQ(m[1].first["result"], Json::object());
  EXPECT_EQ(m[1].second, "p");
  ASSERT_EQ(m[2].first["result"]["tools"].size(), 2u);
  EXPECT_EQ(m[2].first["result"]["tools"][0]["name"], "echo");
  EXPECT_TRUE(m[2].first["result"]["tools"][0].contains("inputSchema"));
  gate.Open();
}

TEST(McpServer, CallsToolsAndReportsTheirErrors) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hallo"}}})", out.fn());
  auto m = out.Wait(1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first["result"]["content"][0]["text"], "hallo");
  server.Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})", out.fn());
  m = out.Wait(2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].first["error"]["code"], kServerError);
  EXPECT_EQ(m[1].first["error"]["message"], "das Argument \"text\" fehlt");
  gate.Open();
}

// Every kind of bad input gets an error and the server keeps serving.
TEST(McpServer, BadInputGetsErrors) {
  struct Case {
    std::string message;
    int code;
    std::string text;
  } cases[] = {
      {"{nicht json", kParseError, "die Nachricht ist kein gültiges JSON"},
      {"[]", kInvalidRequest, "der Stapel ist leer"},
      {"42", kInvalidRequest, "die Nachricht ist keine JSON-RPC-Anfrage"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "die Kennung der Anfrage ist ungültig"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", kServerError, "Unsupported method: resources/list"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})", kServerError, "unbekanntes Werkzeug: nope"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", kServerError, "die Argumente sind kein JSON-Objekt"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":[]})", kServerError, "die Parameter sind kein JSON-Objekt"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
           std::string(5 << 20, 'x') + R"("}}})", kInvalidRequest, "die Nachricht ist zu groß"},
  };
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  for (const auto& c : cases) {
    Outbox out;
    server.Handle(c.message, out.fn());
    auto m = out.Wait(1);
    ASSERT_EQ(m.size(), 1u) << c.message.substr(0, 80);
    EXPECT_EQ(m[0].first["error"]["code"], c.code) << c.message.substr(0, 80);
    EXPECT_EQ(m[0].first["error"]["message"], c.text);
  }
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":"still","method":"ping"})", out.fn());
  EXPECT_EQ(out.Wait(1).size(), 1u);
  gate.Open();
}

TEST(McpServer, RepeatedIdsAreAnsweredOnce) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  Outbox out;
  const std::string ping = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  server.Handle(ping, out.fn());
  server.Handle(ping, out.fn());
  server.Handle(R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","id":6,"method":"ping"}])", out.fn());
  auto m = out.Wait(3, 300);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].second, "6");
  server.ResetSession();  // a new session may use the id again
  server.Handle(ping, out.fn());
  EXPECT_EQ(out.Wait(3).size(), 3u);
  gate.Open();
}

TEST(McpServer, ACallThatNeverEndsTimesOutAndOthersGoOn) {
  Gate gate;
  ServerOptions opt;
  opt.call_timeout = std::chrono::milliseconds(200);
  McpServer server({"test", "1", ""}, TestTools(&gate), opt);
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", out.fn());
  auto m = out.Wait(2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].second, "2");  // the quick call does not wait for the stuck one
  EXPECT_EQ(m[1].second, "1");
  EXPECT_EQ(m[1].first["error"]["code"], kServerError);
  EXPECT_EQ(m[1].first["error"]["message"], "Zeitüberschreitung: das Werkzeug hat nach 1 s nicht geantwortet");
  // The late result of the cancelled call is not sent again.
  gate.Open();
  EXPECT_EQ(out.Wait(3, 200).size(), 2u);
}

TEST(McpServer, ManyConcurrentCallsAllAnswered) {
  Gate gate;
  ServerOptions opt;
  opt.max_running_calls = 200;
  McpServer server({"test", "1", ""}, TestTools(&gate), opt);
  Outbox out;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        server.Handle(R"({"jsonrpc":"2.0","id":")" + std::to_string(t * 100 + i) +
                          R"(","method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})",
                      out.fn());
    });
  for (auto& s : senders) s.join();
  auto m = out.Wait(100);
  EXPECT_EQ(m.size(), 100u);
  for (auto& [msg, id] : m) EXPECT_FALSE(msg.contains("error")) << msg.dump();
  gate.Open();
}

TEST(McpServer, ResponsesGoToTheHandler) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  Json got;
  server.SetResponseHandler([&](const Json& m) { got = m; });
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":"r1","result":{"ok":true}})", out.fn());
  EXPECT_EQ(got["id"], "r1");
  EXPECT_EQ(out.Wait(1, 100).size(), 0u);
  gate.Open();
}

}  // namespace
}  // namespace kolm::mcp
