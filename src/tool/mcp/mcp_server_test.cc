/*
 * Drives the server with raw JSON-RPC texts through Handle and checks the answers it hands to the
 * send callback; IdScanner is fed directly. Outbox is that callback: it stores the parsed answers
 * in order of arrival, and a test waits for a count before it indexes them, because tool calls
 * answer from their own threads. Other methods are answered in the order they were sent. Gate
 * holds the "hang" tool in flight, so timeouts, cancellation, batches and the call limit can be
 * tested. It is declared before the server and so outlives it, since the tools keep a bare pointer
 * to it.
 */
#include "tool/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include "base/testing/wait.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kolm::mcp {
namespace {

// Collects what the server sends, from any thread.
class Outbox {
 public:
  // The callback holds a bare pointer to this outbox, so the outbox must stay alive until the last
  // answer meant for it has been sent.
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
    // Comes back when n messages are there or the time is up, and the caller tells the two apart
    // by the size. The result is a copy of all messages since the outbox was created, not just the
    // new ones. To show that nothing more comes, tests ask for one more than they expect with a
    // short time, e.g. Wait(3, 200) and then a size of 2.
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Json, std::string>> messages_;
};

// A latch that the tests share with the "hang" tool. It is never closed again, so a hanging call
// started after Open() returns at once.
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

// The order matters: the tools/list test expects "echo" at index 0. The gate is borrowed, not
// owned, and must outlive the calls that use it.
std::vector<Tool> TestTools(Gate* gate) {
  return {
      {"echo", "gibt den Text zurück", {{"type", "object"}},
       [](const Json& a, const CallContext&) -> Result<std::string> {
         // The schema of this tool names no required argument, so a missing text gets past any
         // schema check and fails here. That makes it the sample of an error raised by a tool
         // itself.
         if (!a.contains("text")) return Error("das Argument \"text\" fehlt");
         return a["text"].get<std::string>();
       }},
      // Never answers on its own: waits for the gate or its cancellation.
      {"hang", "hängt", {{"type", "object"}},
       [gate](const Json&, const CallContext& ctx) -> Result<std::string> {
         // A cancellation only sets a flag and does not notify this condition variable. The wait
         // therefore ends every 5 ms to look at the flag again; with a plain wait a cancelled call
         // would sleep until the gate opens.
         std::unique_lock<std::mutex> lk(gate->mu);
         while (!gate->open && !ctx.Cancelled()) gate->cv.wait_for(lk, std::chrono::milliseconds(5));
         // Returned after a cancellation too, so the server is handed a late result that it has to
         // drop.
         return std::string("spät");
       }},
  };
}

TEST(McpServer, AnswersTheProtocolMethods) {
  Gate gate;
  McpServer server({"test", "1.2.3", "Hinweise"}, TestTools(&gate));
  Outbox out;
  // Three requests and one notification go in, and three answers are expected:
  // notifications/initialized carries no id and gets none.
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", out.fn());
  auto m = out.Wait(3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(m[0].first["result"]["serverInfo"]["name"], "test");
  EXPECT_EQ(m[0].first["result"]["instructions"], "Hinweise");
  // The second half of the pair is the id as text, so the number 1 arrives as "1" and the string
  // "p" unchanged.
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
  // SetMcpErrors is off by default, so the tool's failure comes as a JSON-RPC error with code
  // -32000 and the tool's own text, not as a result with isError.
  EXPECT_EQ(m[1].first["error"]["code"], kServerError);
  EXPECT_EQ(m[1].first["error"]["message"], "das Argument \"text\" fehlt");
  gate.Open();
}

// Every kind of bad input gets an error and the server keeps serving.
TEST(McpServer, BadInputGetsErrors) {
  // The cases with ids 7 to 10 expect -32000 even for an unknown method or bad parameters, because
  // SetMcpErrors is left off. The last message holds 5 << 20 = 5242880 characters of text, above
  // the default limit of 4 << 20 = 4194304 bytes, and is refused for its size with -32600.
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
  // One server takes all the cases in turn, so the valid ids in them must differ: a repeated id
  // would be dropped without an answer and the wait would run out.
  McpServer server({"test", "1", ""}, TestTools(&gate));
  for (const auto& c : cases) {
    // A fresh outbox for each case makes m[0] the answer to this case and to no earlier one.
    Outbox out;
    server.Handle(c.message, out.fn());
    auto m = out.Wait(1);
    // Only the first 80 characters are printed, which keeps the message of more than 5 MB out of
    // the test log.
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
  // Id 5 is dropped inside a batch as well, so the answer is an array with the one entry for id 6.
  // No initialize came before, and the batch is still accepted.
  server.Handle(R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","id":6,"method":"ping"}])", out.fn());
  // Asks for a third message on purpose: the wait runs its full 300 ms and shows that the second
  // ping stays unanswered.
  auto m = out.Wait(3, 300);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].first, Json::parse(R"([{"jsonrpc":"2.0","id":6,"result":{}}])"));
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
  // The hanging call is sent first, so finding the answer to id 2 in front proves that calls do
  // not queue behind one another.
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", out.fn());
  auto m = out.Wait(2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].second, "2");  // the quick call does not wait for the stuck one
  EXPECT_EQ(m[1].second, "1");
  EXPECT_EQ(m[1].first["error"]["code"], kServerError);
  // The text gives whole seconds and never 0 here: the limit of 200 ms is reported as 1 s.
  EXPECT_EQ(m[1].first["error"]["message"], "Zeitüberschreitung: das Werkzeug hat nach 1 s nicht geantwortet");
  // The late result of the cancelled call is not sent again.
  gate.Open();
  // The tool does return "spät" once it is cancelled. The count staying at 2 shows that a call
  // which has been answered with a timeout gets no second answer.
  EXPECT_EQ(out.Wait(3, 200).size(), 2u);
}

TEST(McpServer, ManyConcurrentCallsAllAnswered) {
  Gate gate;
  ServerOptions opt;
  // Up to 100 calls may be running at once, more than the default limit of 16, so the limit is
  // raised to keep refusals out of this test.
  opt.max_running_calls = 200;
  McpServer server({"test", "1", ""}, TestTools(&gate), opt);
  Outbox out;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // Sender t uses the ids t * 100 + i, so sender 0 has 0 to 24 and sender 3 has 300 to 324.
      // The ranges do not overlap; a shared id would count as repeated and its call would go
      // unanswered.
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

// A response is never answered, whatever its id: two peers that answer what they cannot read
// would otherwise bounce errors forever. Only those to a request of ours reach the handler.
TEST(McpServer, ResponsesAreNeverAnswered) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  // Read below without a lock, which holds only as long as the server runs the handler on the
  // thread that calls Handle.
  std::vector<Json> handled;
  server.SetResponseHandler([&](const Json& m) { handled.push_back(m["id"]); });
  // Only a response with a string or number id is expected at the handler. An id that is null,
  // missing or an object keeps it away, and so does a method next to the result. In the last case,
  // a batch, the error with id null is skipped and the result with id 9 is delivered, hence
  // exactly one call of the handler.
  struct Case {
    std::string message;
    bool handled;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"r1","result":{"ok":true}})", true},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"nein"}})", true},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", false},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"der Anfrage fehlt die Methode"}})",
       false},
      {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})", false},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":{"a":1},"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","result":{}})", false},
      {R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}},{"jsonrpc":"2.0","id":9,"result":{}}])",
       true},
  };
  for (const auto& c : cases) {
    Outbox out;
    handled.clear();
    server.Handle(c.message, out.fn());
    // Success means that nothing arrives, so each case waits out the full 100 ms.
    EXPECT_EQ(out.Wait(1, 100).size(), 0u) << c.message;
    EXPECT_EQ(handled.size(), c.handled ? 1u : 0u) << c.message;
  }
  // The same after a version without batches was negotiated.
  Outbox out;
  server.Handle(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
      out.fn());
  // This is the batch from the end of the table. The negotiated version refuses batches with an
  // error, but this one holds nothing but responses, so even that error must not be sent.
  server.Handle(cases[std::size(cases) - 1].message, out.fn());
  // The single message is the answer to initialize.
  EXPECT_EQ(out.Wait(2, 100).size(), 1u);
  gate.Open();
}

// A batch gets one array once every request in it is answered, calls included; notifications
// and responses in it add nothing, a cancelled call drops out. Versions without batches refuse
// them.
TEST(McpServer, ABatchIsAnsweredWithOneArray) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  Outbox out;
  server.Handle(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
      out.fn());
  // The ping, the echo and the unknown method can be answered at once, while ids 1 and 4 hang.
  // Their answers have to be held back until the whole batch is settled.
  server.Handle(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}},
                    {"jsonrpc":"2.0","method":"notifications/initialized"},
                    {"jsonrpc":"2.0","id":2,"method":"ping"},
                    {"jsonrpc":"2.0","id":"r","result":{}},
                    {"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}},
                    {"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"hang"}},
                    {"jsonrpc":"2.0","id":5,"method":"nope"}])",
                out.fn());
  // The one message is the answer to initialize.
  EXPECT_EQ(out.Wait(2, 200).size(), 1u) << "nothing before the hanging calls end";
  // Must come before the gate opens. Otherwise call 4 could end normally and its answer would be
  // in the array.
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
                out.fn());
  gate.Open();
  auto m = out.Wait(2);
  ASSERT_EQ(m.size(), 2u);
  ASSERT_TRUE(m[1].first.is_array()) << m[1].first.dump();
  // An array answers several requests, so there is no single id to pass along and the text is
  // empty.
  EXPECT_EQ(m[1].second, "");
  std::vector<Json> ids;
  for (const auto& a : m[1].first) ids.push_back(a["id"]);
  // The answers stand in the order of the requests, not in the order they were finished: id 1
  // comes first although it hung longest. Id 4 is missing because it was cancelled.
  EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3, 5}));
  EXPECT_EQ(m[1].first[0]["result"]["content"][0]["text"], "spät");
  // Index 3 is id 5, the unknown method, since the cancelled call leaves no gap.
  EXPECT_EQ(m[1].first[3]["error"]["code"], kServerError);

  // Only notifications: no answer at all, not an empty array.
  server.Handle(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", out.fn());
  EXPECT_EQ(out.Wait(3, 100).size(), 2u);

  for (const char* version : {"2025-06-18", "2025-11-25"}) {
    Outbox later;
    // Id 0 was already used by the first initialize and by the previous round; without the reset
    // it would be dropped as repeated.
    server.ResetSession();
    server.Handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                      std::string(version) + R"("}})",
                  later.fn());
    server.Handle(
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
        later.fn());
    // Two messages are expected, the answer to initialize and one error for the batch as a whole.
    // Asking for three shows that the pings in it are not answered one by one.
    auto r = later.Wait(3, 200);
    ASSERT_EQ(r.size(), 2u) << version;
    // An unknown id is null under JSON-RPC 2.0; 2025-11-25's schema takes no null, only no id.
    if (std::string(version) == "2025-11-25")
      EXPECT_FALSE(r[1].first.contains("id")) << r[1].first.dump();
    else
      EXPECT_TRUE(r[1].first.contains("id") && r[1].first["id"].is_null()) << r[1].first.dump();
    EXPECT_EQ(r[1].first["error"]["code"], kInvalidRequest);
    EXPECT_EQ(r[1].first["error"]["message"],
              "diese Protokollversion kennt keine Stapel (JSON-RPC-Batch)");
  }
}

// A call counts against the limit until its answer is written, not until its thread ends: the
// next call sent the moment an answer arrives is never refused.
TEST(McpServer, AnAnsweredCallFreesItsSlotAtOnce) {
  Gate gate;
  ServerOptions opt;
  opt.max_running_calls = 1;
  McpServer server({"test", "1", ""}, TestTools(&gate), opt);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> answers;
  // Declared ahead of send because the two refer to each other: send captures it by reference, and
  // it is filled in before the first call is made.
  std::function<void(int)> call;
  // Each answer starts the next call from inside the callback, so Handle is entered again while
  // the server is still sending. That works only if the server holds no lock during the send that
  // Handle needs. After answer n the next id is n + 1; answer 50 gives 51, which ends the chain.
  SendFn send = [&](const std::string& body, const std::string&) {
    Json m = Json::parse(body);
    int next = 0;
    {
      // The lock ends with this block, before the next call goes out, so the server is never
      // entered with it held.
      std::lock_guard<std::mutex> lk(mu);
      answers.push_back(m);
      next = static_cast<int>(answers.size()) + 1;
      cv.notify_all();
    }
    // Still on the answering call's thread, as a quick client would come.
    if (next <= 50) call(next);
  };
  call = [&](int id) {
    server.Handle(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
            R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})",
        send);
  };
  call(1);
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers.size() >= 50; }));
  // A refusal would be an answer too and would keep the chain going, so reaching 50 proves little
  // by itself. This check shows that the calls really ran.
  for (const auto& a : answers) EXPECT_EQ(a["result"]["isError"], false) << a.dump();
  lk.unlock();
  gate.Open();
}

// The documented limit: 16 calls outstanding, the 17th refused; a cancelled one frees its slot.
TEST(McpServer, TheSeventeenthCallIsRefused) {
  Gate gate;
  McpServer server({"test", "1", ""}, TestTools(&gate));
  Outbox out;
  auto hang = [&](int id) {
    server.Handle(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":{"name":"hang"}})",
                  out.fn());
  };
  for (int id = 1; id <= 16; ++id) hang(id);
  hang(17);
  auto m = out.Wait(1);
  // The sixteen accepted calls are still hanging, so the only message so far is the refusal of id
  // 17.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second, "17");
  EXPECT_EQ(m[0].first["error"]["message"], "zu viele Werkzeugaufrufe laufen gleichzeitig");
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
                out.fn());
  // Sent right after the cancellation, without waiting for the thread of call 3 to end: the slot
  // must be free as soon as the cancellation has been handled.
  hang(18);
  gate.Open();
  // The count is one refusal, the 15 calls left of the first sixteen, and id 18: 1 + 15 + 1 = 17.
  // Id 3 was cancelled and gets no answer.
  m = out.Wait(17);
  ASSERT_EQ(m.size(), 17u);
  // Starts at 1 because m[0] is the refusal.
  for (size_t i = 1; i < m.size(); ++i)
    EXPECT_EQ(m[i].first["result"]["content"][0]["text"], "spät") << m[i].first.dump();
}

TEST(McpServer, ListsEveryToolWithItsHints) {
  // The tools have no function to run because they are only listed here. Hints left out keep their
  // defaults, so {"Lesen"} is read-only and {"Holen", false, false, true} writes, destroys nothing
  // and reaches outside.
  std::vector<Tool> tools = {
      {"read", "", {{"type", "object"}}, nullptr, {"Lesen"}},
      {"write", "", {{"type", "object"}}, nullptr, {"Schreiben", false, true}},
      {"fetch", "", {{"type", "object"}}, nullptr, {"Holen", false, false, true}},
  };
  McpServer server({"test", "1", ""}, tools);
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", out.fn());
  auto list = out.Wait(1).at(0).first["result"]["tools"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["title"], "Lesen");
  // The destructive hint is left out for a read-only tool, where it has no meaning. The two
  // writing tools below carry it, whether true or false.
  EXPECT_EQ(list[0]["annotations"],
            Json::parse(R"({"title":"Lesen","readOnlyHint":true,"openWorldHint":false})"));
  EXPECT_EQ(
      list[1]["annotations"],
      Json::parse(
          R"({"title":"Schreiben","readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})"));
  EXPECT_EQ(
      list[2]["annotations"],
      Json::parse(
          R"({"title":"Holen","readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})"));
}

// As an MCP client expects it (over stdio): tool failures are results, protocol faults carry
// their JSON-RPC codes, and the arguments are checked against the input schema first.
TEST(McpServer, McpErrorsForAnMcpClient) {
  Gate gate;
  std::vector<Tool> tools = TestTools(&gate);
  // A schema with the parts the cases need: a required integer with a range, a fixed set of values
  // and a list with typed items.
  tools.push_back({"typed", "",
                   Json::parse(R"({"type":"object","properties":{"n":{"type":"integer","minimum":1,"maximum":9},
                                   "mode":{"enum":["a","b"]},"list":{"type":"array","items":{"type":"string"}}},
                                   "required":["n"]})"),
                   [](const Json&, const CallContext&) -> Result<std::string> { return std::string("ok"); }});
  McpServer server({"test", "1", ""}, tools);
  server.SetMcpErrors(true);
  // The first case passes the check of the schema and fails in the tool, so it is a result in both
  // versions. In the last case 3.0 counts as a whole number, and an argument that the schema does
  // not name is let through.
  struct Case {
    std::string params;
    int code;  // 0: a result
    std::string text;
    bool schema = false;  // a schema fault: the tool's error from 2025-11-25 on
  } cases[] = {
      {R"({"name":"echo","arguments":{}})", 0, "das Argument \"text\" fehlt"},
      {R"({"name":"nope"})", kInvalidParams, "unbekanntes Werkzeug: nope"},
      {R"({"name":"echo","arguments":"x"})", kInvalidParams, "die Argumente sind kein JSON-Objekt"},
      {R"({"name":"typed","arguments":{}})", kInvalidParams, "das Argument n fehlt", true},
      {R"({"name":"typed","arguments":{"n":"5"}})", kInvalidParams,
       "das Argument n muss eine ganze Zahl sein", true},
      {R"({"name":"typed","arguments":{"n":0}})", kInvalidParams,
       "das Argument n muss zwischen 1 und 9 liegen", true},
      {R"({"name":"typed","arguments":{"n":2.5}})", kInvalidParams,
       "das Argument n muss eine ganze Zahl sein", true},
      {R"({"name":"typed","arguments":{"n":3,"mode":"c"}})", kInvalidParams,
       "das Argument mode muss einer dieser Werte sein: a, b", true},
      {R"({"name":"typed","arguments":{"n":3,"list":["x",1]}})", kInvalidParams,
       "das Argument list[1] muss ein Text sein", true},
      {R"({"name":"typed","arguments":{"n":3.0,"mode":"a","extra":true}})", 0, ""},
  };
  // Counts on through both versions, 1 to 20 for the ten cases run twice. The session is not reset
  // in between, so starting again at 1 would repeat ids.
  int id = 0;
  for (const char* version : {"2025-06-18", "2025-11-25"}) {
    Outbox init;
    // A second initialize on the same session replaces the negotiated version.
    server.Handle(R"({"jsonrpc":"2.0","id":"v)" + std::string(version) +
                      R"(","method":"initialize","params":{"protocolVersion":")" + version +
                      R"("}})",
                  init.fn());
    for (auto c : cases) {
      // Versions are dates written as year, month and day, so comparing them as text also puts
      // them in order of time. The loop works on a copy of the case, so the table itself keeps its
      // codes.
      if (c.schema && std::string(version) >= "2025-11-25") c.code = 0;
      Outbox out;
      server.Handle(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                        R"(,"method":"tools/call","params":)" + c.params + "}",
                    out.fn());
      auto m = out.Wait(1);
      ASSERT_EQ(m.size(), 1u) << c.params;
      if (c.code == 0) {
        // Only a case with an expected text is a failure; the one without must come back with
        // isError false.
        EXPECT_EQ(m[0].first["result"]["isError"], !c.text.empty()) << c.params;
        if (!c.text.empty()) {
          EXPECT_EQ(m[0].first["result"]["content"][0]["text"], c.text);
        }
      } else {
        EXPECT_EQ(m[0].first["error"]["code"], c.code) << c.params;
        EXPECT_EQ(m[0].first["error"]["message"], c.text) << c.params;
      }
    }
  }
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":"m","method":"resources/list"})", out.fn());
  EXPECT_EQ(out.Wait(1)[0].first["error"]["code"], kMethodNotFound);
  gate.Open();
}

TEST(McpServer, NegotiatesTheClientsVersionOrItsNewest) {
  McpServer server({"test", "1", ""}, {});
  for (auto [asked, got] : {std::pair{"2024-11-05", "2024-11-05"},
                            {"2025-06-18", "2025-06-18"},
                            {"2025-11-25", "2025-11-25"},
                            {"2099-01-01", "2025-11-25"},
                            {"", "2025-11-25"}}) {
    Outbox out;
    server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                      std::string(asked) + R"("}})",
                  out.fn());
    // Each round sends id 1 again, which the server would otherwise ignore as repeated.
    server.ResetSession();
    // A version the server does not know, such as 2099-01-01, is answered with its newest,
    // 2025-11-25, and not with an error.
    EXPECT_EQ(out.Wait(1)[0].first["result"]["protocolVersion"], got) << asked;
  }
}

// A message too large to parse still gets its answer under its id, wherever the id stands.
TEST(IdScanner, FindsTheTopLevelIdAnywhere) {
  const std::string big(100000, 'x');
  // The second case has two decoys ahead of the real id: a member "id" nested in params, and an
  // escaped "id" inside a string. Its real id contains an escaped quote, which must come back
  // decoded. An object as id gives null, and so does an id inside an array, which is not at the
  // top level.
  struct Case {
    std::string message;
    Json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"x":")" + big + R"("}})", 7},
      {R"({"method":"tools/call","params":{"id":1,"x":")" + big + R"(\"id\":3"},"jsonrpc":"2.0","id":"a\"b"})", "a\"b"},
      {R"({"method":"x","params":{"x":")" + big, nullptr},  // cut before the id
      {R"({"id":{"nested":1},"method":"x"})", nullptr},
      {R"([{"id":5}])", nullptr},
      {R"({ "id" : -12 , "method":"x"})", -12},
  };
  for (const auto& c : cases) {
    IdScanner scan;
    // The text comes in pieces of 4096 bytes, about 25 for the long cases, so the scanner has to
    // keep its state from one Feed to the next. The last piece is simply shorter.
    for (size_t at = 0; at < c.message.size(); at += 4096) scan.Feed(std::string_view(c.message).substr(at, 4096));
    EXPECT_EQ(scan.id(), c.id) << c.message.substr(0, 60);
  }
}

// The hook a tool hangs on its cancel signal runs when the client cancels, and at a stop.
TEST(McpServer, CancelRunsTheToolsHookAndStopEndsTheCalls) {
  // Atomic because the hooks count on the server's thread while the test reads.
  std::atomic<int> hooks{0};
  std::vector<Tool> tools = {
      {"wait", "", {{"type", "object"}},
       [&](const Json&, const CallContext& ctx) -> Result<std::string> {
         std::mutex mu;
         std::condition_variable cv;
         bool woken = false;
         auto reg = ctx.cancel->OnSet([&] {
           ++hooks;
           std::lock_guard<std::mutex> lk(mu);
           woken = true;
           cv.notify_all();
         });
         std::unique_lock<std::mutex> lk(mu);
         // There is no time limit here, so only the hook ends the wait. The condition also covers
         // a hook that ran before this line: woken is then already true and the call does not
         // sleep.
         cv.wait(lk, [&] { return woken; });
         return Error("abgebrochen");
       }},
  };
  McpServer server({"test", "1", ""}, tools);
  Outbox out;
  server.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})", out.fn());
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", out.fn());
  // The cancelled call ends on another thread, so the count is polled instead of read once. Call 2
  // must still be running at this point.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.running_calls() == 1; }));
  EXPECT_EQ(hooks, 1);
  // Cancels call 2 and waits for it up to the stop grace, 900 ms by default. True means that the
  // call has ended, which requires its hook to have run, so the count below needs no further wait.
  EXPECT_TRUE(server.Stop());
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(out.Wait(1, 200).size(), 0u) << "neither cancelled call is answered";
}

}  // namespace
}  // namespace kolm::mcp
