// Connectors end to end: the connect route starts a stand-in tool named by KOLM_CLI_BIN, with
// the arguments of each engine, and the profile's status follows the tool's life.
#include "local/db/tool_connector.h"

#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "local/db/database_routes.h"
#include "local/tools/cli_locator.h"
#include "local/tools/testing/stand_in.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

using kolm::testing::ReadFile;
using kolm::testing::WaitUntil;

// Runs the real server, routes and connector start; only the companion tool is replaced by a shell
// script. Tests learn what was started from the args and pids files the script writes.
class ToolConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = home.root() + "/tools";
    std::filesystem::create_directories(tools);
    setenv("KOLM_CLI_BIN", (tools + "/kolm").c_str(), 1);
    auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(s.ok());
    server = std::move(s).value();
    DatabaseDeps deps;
    deps.hub_key = [](const std::string&) { return Result<std::string>(std::string("hub-key")); };
    // Only the stand-in's place: a kolm installed on this machine must not be found.
    deps.find_cli = [this] {
      CliSearch search;
      search.env_bin = tools + "/kolm";
      return FindCLIIn(search);
    };
    deps.start_connector = ToolConnectorStart();
    dbs = RegisterDatabaseRoutes(*server, std::move(deps));
    // The endpoint ends in a slash here, while the tool is expected to get the address without it.
    server->SetHooks({.endpoint = [] { return std::string("https://hub.example/"); }});
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(30);
  }
  void TearDown() override {
    // Connectors still running are the tool's own; a test ends its own.
    for (const std::string& pid : Pids()) ::kill(std::stoi(pid), SIGKILL);
    // Waits for the watchers, which end with their connectors. The kills above come first because
    // a script sleeping for 60 seconds would otherwise hold this up.
    dbs->WaitForBackground();
    dbs.reset();
    server.reset();
    unsetenv("KOLM_CLI_BIN");
  }
  // The stand-in: records its arguments (one a line) and its process id, then runs body.
  void Tool(const std::string& body) {
    // The arguments go to a temporary file that is then renamed, so a reader never sees half a
    // list. Process ids are appended instead: two starts leave two lines, oldest first.
    kolm::testing::WriteScript(tools + "/kolm", "printf '%s\\n' \"$@\" > '" + tools +
                                                    "/args.tmp'\nmv '" + tools + "/args.tmp' '" +
                                                    tools + "/args'\necho $$ >> '" + tools +
                                                    "/pids'\n" + body);
  }
  std::vector<std::string> Args() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(tools + "/args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> Pids() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(tools + "/pids"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A killed process stays in /proc as a zombie until its parent collects it, so state Z counts as
  // ended. The state follows the name's closing parenthesis, hence the pattern.
  static bool Alive(const std::string& pid) {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  }
  Json Connect(const Json& p) {
    auto r = client->Post("/api/databases/connect", {{"X-Kolm-Token", server->token()}}, p.dump(),
                          "application/json");
    return Json::parse(r->body);
  }
  // Inside this fixture the name Profile means this function, not the struct.
  Json Profile(const std::string& id) {
    auto r = client->Get("/api/state", {{"X-Kolm-Token", server->token()}});
    return Json::parse(r->body)["profiles"][id];
  }
  // SQLite needs no server and creates its file, so the connection itself succeeds and the tests
  // can look at the tool alone.
  Json Sqlite(const std::string& id) {
    return {{"id", id}, {"engine", "sqlite"}, {"path", home.root() + "/" + id + ".db"}};
  }

  kolm::testing::TempHome home;
  std::string tools;
  std::unique_ptr<Server> server;
  std::shared_ptr<Databases> dbs;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ToolConnectorTest, ArgumentsReachTheTool) {
  // exec replaces the shell with sleep under the same process id, so the recorded id is the
  // process that a kill must end.
  Tool("exec sleep 60\n");
  Json answer = Connect(Sqlite("s"));
  EXPECT_EQ(answer["profiles"]["s"]["state"], "ok");
  EXPECT_EQ(answer["profiles"]["s"]["detail"],
            answer["detail"].get<std::string>() + " · MCP aktiv");
  // Descriptor 3 comes first because the hub key is a secret. Comparing the whole list also shows
  // that the key itself is not on the command line.
  std::vector<std::string> want = {"--secrets-fd",        "3",        "--url",
                                   "https://hub.example", "mcp",      "kolm",
                                   "sqlite-connector",    "--dbpath", home.root() + "/s.db"};
  EXPECT_EQ(Args(), want);
}

TEST_F(ToolConnectorTest, ToolThatFailsAtOnceLeavesTheProfileOkWithTheNote) {
  // The leading blanks on standard error must be trimmed in the note, and the line on standard
  // output must not show up.
  Tool("echo '  connect: role \"x\" does not exist' >&2\necho 'to stdout' \nexit 1\n");
  Json p = Connect(Sqlite("s"))["profiles"]["s"];
  EXPECT_EQ(p["state"], "ok");
  std::string detail = p["detail"];
  EXPECT_NE(detail.find(" · die Datenbank ist erreichbar, der Assistent aber nicht: connect: role "
                        "\"x\" does not exist"),
            std::string::npos)
      << detail;
  EXPECT_EQ(detail.find("to stdout"), std::string::npos) << "standard output is discarded";
}

TEST_F(ToolConnectorTest, ToolThatEndsLaterTurnsTheProfileFailed) {
  // Well past the 900 ms after which it counts as up, also when the app looks late.
  Tool("sleep 3\nexit 1\n");
  ASSERT_EQ(Connect(Sqlite("s"))["profiles"]["s"]["state"], "ok");
  ASSERT_TRUE(WaitUntil([&] { return Profile("s")["state"] == "failed"; }));
  Json p = Profile("s");
  EXPECT_EQ(p["detail"], "Der MCP-Server für den Assistenten ist beendet: exit status 1");
  // Only the connector has ended; the database connection still stands, so the profile is failed
  // and connected at once.
  EXPECT_EQ(p["connected"], true);
}

TEST_F(ToolConnectorTest, SecondConnectKillsTheFirstAndDisconnectKillsSilently) {
  Tool("exec sleep 60\n");
  ASSERT_EQ(Connect(Sqlite("s"))["profiles"]["s"]["state"], "ok");
  ASSERT_EQ(Connect(Sqlite("s"))["profiles"]["s"]["state"], "ok");
  auto pids = Pids();
  ASSERT_EQ(pids.size(), 2u);
  // The end of a killed process shows only after a moment, so this polls instead of checking once.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pids[0]); })) << "the first connector is killed";
  EXPECT_TRUE(Alive(pids[1]));
  Json p = Profile("s");
  EXPECT_EQ(p["state"], "ok") << "the first one's end changes nothing";

  // The request names the profile by its id, although the member is called engine.
  auto r = client->Post("/api/databases/disconnect", {{"X-Kolm-Token", server->token()}},
                        R"({"engine":"s"})", "application/json");
  EXPECT_EQ(Json::parse(r->body)["profiles"]["s"]["state"], "idle");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pids[1]); }));
  // Without this wait, the state could be read as idle before a late report had changed it.
  dbs->WaitForBackground();  // every watcher has seen its connector's end
  EXPECT_EQ(Profile("s")["state"], "idle") << "its end is not reported";
}

TEST_F(ToolConnectorTest, MissingToolIsTheNote) {
  // No script was written, so the only place searched is empty. The database test still counts,
  // and the missing tool is just a note on the detail.
  Json p = Connect(Sqlite("s"))["profiles"]["s"];
  EXPECT_EQ(p["state"], "ok");
  EXPECT_NE(p["detail"].get<std::string>().find(" · die KOLM-CLI wurde nicht gefunden"),
            std::string::npos)
      << p["detail"];
}

}  // namespace
}  // namespace kolm::local
