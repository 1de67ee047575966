/*
 * Runs the tool routes end to end, with a real server on the loopback, an HTTP client and shell
 * scripts in place of the tool. A test calls Start, which registers the routes before it serves,
 * and writes a script with Tool before the post that runs it. What a child did is read from the
 * files its script writes, from the state answer and from /proc. Children run on their own time,
 * so their effects are mostly awaited with WaitUntil.
 */
#include "local/tools/tool_routes.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "local/tools/supervision.h"
#include "local/tools/testing/stand_in.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

using kolm::testing::Children;
using kolm::testing::OpenDescriptors;
using kolm::testing::ReadFile;
using kolm::testing::TempHome;
using kolm::testing::WaitUntil;
using kolm::testing::WriteScript;

const char kHubKey[] = "hub-secret-key-0001";

// The server with the tool routes, a fake hub client and a stand-in tool in KOLM_CLI_BIN.
class ToolRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_dir = home.root() + "/tools";
    ::mkdir(tools_dir.c_str(), 0700);
    tool = tools_dir + "/kolm";
    ::setenv("KOLM_CLI_BIN", tool.c_str(), 1);
  }
  void TearDown() override {
    // The client goes first, which closes its kept-alive connection before the server stops. The
    // children end while the state owner still exists, because their waiters lock it and record
    // the end there.
    client.reset();
    if (server) {
      StopAllChildren(server->state_owner());
      server->Stop();
    }
    ::unsetenv("KOLM_CLI_BIN");
  }
  void Start(ToolDeps deps = FakeHub()) {
    auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    // Differs from the address FakeHub fills in, so a test can tell the address a snapshot shows
    // from the one a child was given.
    server->SetHooks({.endpoint = [] { return std::string("https://current.example"); }});
    RegisterToolRoutes(*server, std::move(deps));
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_keep_alive(true);
  }
  static ToolDeps FakeHub() {
    return {.apply_hub = [](std::string* url, std::string* key) {
      *url = "https://hub.example";
      *key = kHubKey;
      return Status::Ok();
    }};
  }
  void Tool(const std::string& body) {
    WriteScript(tool, testing::RecordingPrelude(tools_dir) + body);
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client->Post(path.c_str(), {{"X-Kolm-Token", server->token()}}, body,
                        "application/json");
  }
  Json State() {
    auto r = client->Get("/api/state", {{"X-Kolm-Token", server->token()}});
    // A failed request gives a null value, which the tests check with is_null and the polling
    // helpers treat as "not yet".
    return r && r->status == 200 ? Json::parse(r->body) : Json();
  }
  bool TunnelStateIs(const std::string& state) {
    return WaitUntil([&] {
      Json s = State();
      // The empty check also covers a failed request, where "tunnels" is null and there is no
      // first element to look at.
      return !s["tunnels"].empty() && s["tunnels"][0]["state"] == state;
    });
  }
  bool SandboxStateIs(const std::string& state) {
    return WaitUntil([&] { return State()["sandbox"]["state"] == state; });
  }

  TempHome home;
  std::string tools_dir, tool;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

// The hub address and key here both contain "body", so one search of the child's environment shows
// whether either got through. The empty id makes StartTunnel create one.
const char kExposeBody[] =
    R"({"id":"","name":"","mode":"expose","public":true,"port":"8080","tunnelId":"",)"
    R"("hubUrl":"https://body.example","apiKey":"body-key"})";

TEST_F(ToolRoutesTest, StartsWithTheHubKeyThatNoAnswerShows) {
  Start();
  // The comma after the address has to be gone from the url in the state. With exec, sleep takes
  // the shell's place, so no second process sits below the child.
  Tool("echo 'Tunnel bereit: https://t.example.com, verbunden'\nexec sleep 600\n");
  std::vector<std::string> answers;
  auto r = Post("/api/tunnel/start", kExposeBody);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  answers.push_back(r->body);
  ASSERT_TRUE(WaitUntil([&] { return State()["tunnels"][0]["url"] == "https://t.example.com"; }));
  // The prelude writes env before the script echoes the address, so this file is complete once the
  // url has appeared in the state.
  std::string env = ReadFile(tools_dir + "/env");
  // The newlines on both sides make this match a whole line, so a longer variable name or value
  // does not pass.
  EXPECT_NE(env.find(std::string("\nAI_HUB_API_KEY=") + kHubKey + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nAI_HUB_URL=https://hub.example\n"), std::string::npos);
  EXPECT_EQ(env.find("body"), std::string::npos) << "the body never chooses hub or key";

  r = Post("/api/sandbox/start", R"({"mode":"","workspace":""})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  answers.push_back(r->body);
  Json s = Json::parse(r->body);
  EXPECT_EQ(s["sandbox"]["running"], true);
  EXPECT_EQ(s["sandbox"]["mode"], "full");
  EXPECT_EQ(s["sandbox"]["hubUrl"], "https://current.example");
  answers.push_back(client->Get("/api/state", {{"X-Kolm-Token", server->token()}})->body);

  // The id comes from the snapshot because the start body left it empty.
  r = Post("/api/tunnel/stop", R"({"id":")" + s["tunnels"][0]["id"].get<std::string>() + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  answers.push_back(r->body);
  r = Post("/api/sandbox/stop", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  answers.push_back(r->body);
  // A stop returns once the signal is sent; the state turns idle later, when the waiter has
  // recorded the end.
  ASSERT_TRUE(TunnelStateIs("idle"));
  ASSERT_TRUE(SandboxStateIs("idle"));
  answers.push_back(client->Get("/api/state", {{"X-Kolm-Token", server->token()}})->body);
  for (const auto& a : answers) {
    EXPECT_EQ(a.find(kHubKey), std::string::npos) << a;
    EXPECT_EQ(a.find("apiKey"), std::string::npos) << a;
  }
  // StartTunnel stores the key in the saved definition and persists it, so the file is searched
  // too: the key must not stand there in plain text.
  EXPECT_EQ(ReadFile(home.config_dir() + "/connections.json").find(kHubKey), std::string::npos);
}

TEST_F(ToolRoutesTest, RefusedRequests) {
  // Fails whenever it is reached, so a start gets this error only after its body has decoded; bad
  // bodies are refused earlier with their own text.
  Start({.apply_hub = [](std::string*, std::string*) {
    return Status(Error("der Hub-Schlüssel fehlt"));
  }});
  Tool("exec sleep 600\n");
  // Types count as well as syntax: the number 8080 as port and true as mode are refused just like
  // broken JSON.
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"/api/tunnel/start", "kein JSON", 400, "die Angaben sind unvollständig"},
      {"/api/tunnel/start", R"({"port": 8080})", 400, "die Angaben sind unvollständig"},
      {"/api/tunnel/start", kExposeBody, 400, "der Hub-Schlüssel fehlt"},
      {"/api/tunnel/stop", "{}", 400, "der Tunnel fehlt"},
      {"/api/tunnel/stop", R"({"id": "  "})", 400, "der Tunnel fehlt"},
      {"/api/tunnel/stop", "", 400, "der Tunnel fehlt"},
      {"/api/sandbox/start", "[", 400, "die Angaben sind unvollständig"},
      {"/api/sandbox/start", R"({"mode": true})", 400, "die Angaben sind unvollständig"},
      {"/api/sandbox/start", "{}", 400, "der Hub-Schlüssel fehlt"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(r->body), Json({{"error", c.error}})) << c.path << " " << c.body;
  }
  auto r = Post("/api/tunnel/stop", R"({"id": "unknown"})");
  EXPECT_EQ(r->status, 200) << "an unknown tunnel is ignored";
  EXPECT_EQ(Children().alive, 0);
}

TEST_F(ToolRoutesTest, WithoutHubClientTheStartsAnswer503) {
  Start(ToolDeps{});
  Tool("exec sleep 600\n");
  for (const char* path : {"/api/tunnel/start", "/api/sandbox/start"}) {
    // The body has to decode on both routes, since a bad one would get 400 before the missing hub
    // client is noticed.
    auto r = Post(path, kExposeBody);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << path;
  }
}

TEST_F(ToolRoutesTest, LegacySingleTunnelIsListed) {
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() + "/connections.json")
      << R"({"tunnel": {"port": " 8080 ", "mode": "connect"}})";
  Start();
  Json t = State()["tunnels"];
  // The single "tunnel" object becomes a list of one. Its port " 8080 " is trimmed and also gives
  // the name "Tunnel 8080", while the mode "connect" is shown as "expose" and public as true.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["name"], "Tunnel 8080");
  EXPECT_EQ(t[0]["mode"], "expose");
  EXPECT_EQ(t[0]["public"], true);
  EXPECT_EQ(t[0]["port"], "8080");
  EXPECT_EQ(t[0]["state"], "idle");
  EXPECT_EQ(t[0]["label"], "Nicht gestartet");
}

bool CloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // When fcntl fails, flags is -1 and the answer is false, so an unreadable descriptor fails the
  // expectation instead of passing it.
  return flags >= 0 && (flags & FD_CLOEXEC);
}

TEST_F(ToolRoutesTest, ServerSocketsStayWithTheApplication) {
  Start();
  ASSERT_FALSE(State().is_null());  // a connection is open and kept alive now
  int listeners = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error code, a descriptor closed since it was listed gives an empty target, which the
    // next check skips, rather than an exception.
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    sockaddr_in local{};
    socklen_t alen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &alen);
    // The server's end of a connection has the server's port as its local port. The client's end
    // has another one, so it must be close-on-exec like the listener.
    bool accepted = !listening && ntohs(local.sin_port) == server->port();
    listeners += listening;
    // The library accepts without close-on-exec and offers no hook there; the spawn closes
    // every descriptor above 2 in the child instead, which the listing below shows.
    if (!accepted) {
      EXPECT_TRUE(CloseOnExec(fd)) << "socket " << fd;
    }
  }
  EXPECT_EQ(listeners, 1);
  // And a child sees none of them.
  Tool("ls /proc/self/fd > '" + tools_dir + "/fds'\nexec sleep 600\n");
  ASSERT_EQ(Post("/api/sandbox/start", "{}")->status, 200);
  // The shell creates the file empty before ls fills it, so the wait is for content and not for
  // existence.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(tools_dir + "/fds").empty(); }));
  EXPECT_EQ(ReadFile(tools_dir + "/fds"), "0\n1\n2\n3\n") << "3 is the listing's own";
}

TEST_F(ToolRoutesTest, EndOfTheApplicationStopsEveryChild) {
  Start();
  // One tunnel that ends on SIGTERM, and a sandbox that ignores it.
  Tool("echo läuft\nexec sleep 600\n");
  ASSERT_EQ(Post("/api/tunnel/start", kExposeBody)->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return State()["tunnels"][0]["log"] == "läuft\n"; }));
  // A signal ignored by the shell stays ignored across exec, so sleep does not end on SIGTERM
  // either.
  Tool("trap '' TERM\necho läuft\nexec sleep 600\n");
  ASSERT_EQ(Post("/api/sandbox/start", "{}")->status, 200);
  // The trap is set before the echo, so once this line is in the log the stop below can no longer
  // end the child.
  ASSERT_TRUE(WaitUntil([&] { return State()["sandbox"]["log"] == "läuft\n"; }));
  ASSERT_EQ(Post("/api/sandbox/stop", "")->status, 200);
  EXPECT_EQ(State()["sandbox"]["running"], true) << "no stronger signal follows a stop";
  EXPECT_EQ(Children().alive, 2);

  StopAllChildren(server->state_owner(), std::chrono::milliseconds(300));
  // Needs no polling, because StopAllChildren returns after every waiter has recorded its end. The
  // tunnel ended on SIGTERM and is idle; the sandbox outlasted the 300 ms and was killed, which
  // counts as failed.
  Json s = State();
  EXPECT_EQ(s["tunnels"][0]["state"], "idle");
  EXPECT_EQ(s["sandbox"]["state"], "failed");
  EXPECT_EQ(s["sandbox"]["detail"], "signal: killed");
  EXPECT_TRUE(WaitUntil([] {
    auto c = Children();
    return c.alive == 0 && c.zombies == 0;
  }));
  // The server still answers, but the ending flag stays set and StartTunnel refuses before it
  // saves or starts anything.
  auto r = Post("/api/tunnel/start", kExposeBody);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["error"], "die Anwendung wird beendet");
}

// Polls the state on its own connection and keeps the slowest answer.
class StatePoller {
 public:
  explicit StatePoller(Server& s) : server_(s) {
    thread_ = std::thread([this] {
      httplib::Client c("127.0.0.1", server_.port());
      while (!stop_) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = c.Get("/api/state", {{"X-Kolm-Token", server_.token()}});
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (!r || r->status != 200) ++failures_;
        // Only this thread writes the value, so reading and storing it in two steps loses nothing.
        slowest_us_ = std::max<int64_t>(slowest_us_, us);
        ++answers_;
      }
    });
  }
  ~StatePoller() { Finish(); }
  void Finish() {
    stop_ = true;
    // Runs a second time from the destructor after Report, when the thread is no longer joinable.
    // The destructor's call also covers a test that returns early at a failed ASSERT.
    if (thread_.joinable()) thread_.join();
  }
  // Reports the figure; timed assertions have no place here.
  void Report(const std::string& what) {
    // Joins first, so the figures below are final.
    Finish();
    std::cout << what << ": " << answers_ << " state answers, slowest " << slowest_us_ / 1000.0
              << " ms\n";
    ::testing::Test::RecordProperty("slowest_state_us", std::to_string(slowest_us_.load()));
    EXPECT_EQ(failures_, 0);
    EXPECT_GT(answers_, 0);
  }

 private:
  Server& server_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> slowest_us_{0};
  std::atomic<int> answers_{0}, failures_{0};
  std::thread thread_;
};

TEST_F(ToolRoutesTest, FloodingToolKeepsOnlyItsTail) {
  Start();
  Tool("exec yes 'eine Zeile Ausgabe, immer wieder'\n");
  ASSERT_EQ(Post("/api/sandbox/start", "{}")->status, 200);
  // As a local it is joined before TearDown stops the server it refers to.
  StatePoller poller(*server);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t longest = 0;
  while (std::chrono::steady_clock::now() < until) {
    Json s = State();
    longest = std::max(longest, s["sandbox"]["log"].get<std::string>().size());
  }
  poller.Report("flood");
  // Equality checks both sides: the log fills up to the limit and no answer ever shows more.
  EXPECT_EQ(longest, kLogLimit);
  ASSERT_EQ(Post("/api/sandbox/stop", "")->status, 200);
  ASSERT_TRUE(SandboxStateIs("idle"));
  EXPECT_TRUE(WaitUntil([] { return Children().alive == 0 && Children().zombies == 0; }));
}

TEST_F(ToolRoutesTest, FiftyStartStopCyclesLeaveNothingBehind) {
  Start();
  Tool("echo bereit\nexec sleep 600\n");
  ASSERT_FALSE(State().is_null());
  // Counted after the first State, so the client's kept-alive connection is included, and before
  // the poller opens its own.
  int fds_before = OpenDescriptors();
  StatePoller poller(*server);
  // The same definition each time, so the list keeps one entry.
  std::string body = kExposeBody;
  // The 7 characters replaced are "id":"" with its quotes; "tunnelId" does not match because of
  // its capital I.
  body.replace(body.find(R"("id":"")"), 7, R"("id":"cycled")");
  for (int i = 0; i < 50; ++i) {
    auto r = Post("/api/tunnel/start", body);
    ASSERT_EQ(r->status, 200) << "cycle " << i << ": " << r->body;
    // A tunnel that is not running shows an empty log, so this line comes from the child of the
    // current cycle.
    ASSERT_TRUE(WaitUntil([&] { return State()["tunnels"][0]["log"] == "bereit\n"; })) << i;
    ASSERT_EQ(Post("/api/tunnel/stop", R"({"id":"cycled"})")->status, 200);
    // Without this wait the next start could be refused as already running, since the slot stays
    // taken until the waiter clears it.
    ASSERT_TRUE(TunnelStateIs("idle")) << "cycle " << i;
  }
  EXPECT_EQ(State()["tunnels"].size(), 1u);
  poller.Report("fifty cycles");
  EXPECT_TRUE(WaitUntil([] {
    auto c = Children();
    return c.alive == 0 && c.zombies == 0;
  }));
  // Polled because the server may close its end of the poller's connection a little after the
  // poller has gone.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == fds_before; }))
      << OpenDescriptors() << " open, " << fds_before << " before";
}

}  // namespace
}  // namespace kolm::local
