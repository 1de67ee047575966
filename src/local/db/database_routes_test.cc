// The databases routes through the real loopback server: bad input, secrets, notes from the hub
// key and the connector, the snapshot member and the reconnection at start-up.
#include "local/db/database_routes.h"

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db_servers.h"
#include "local/db/testing/connection_peers.h"
#include "local/db/testing/fake_connector.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

// Drives the routes over HTTP. The home folder and the credential store belong to the fixture and
// not to the server, so a second Start in one test behaves like a restart with the same saved
// profiles and secrets.
class DatabaseRoutesTest : public ::testing::Test {
 protected:
  // The routes and the endpoint hook are in place before Serve, so the first request already finds
  // them. With the default deps there is no hub key and no connector is started.
  void Start(DatabaseDeps deps = {}, std::string endpoint = "https://hub.example/") {
    auto s = Server::Start(&EmbeddedPages(), nullptr, store);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    dbs = RegisterDatabaseRoutes(*server, std::move(deps));
    server->SetHooks({.endpoint = [endpoint] { return endpoint; }});
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // A connect answers only after the database test and the connector's 900 ms, so the client
    // needs patience.
    client->set_read_timeout(30);
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client->Post(path.c_str(), {{"X-Kolm-Token", server->token()}}, body,
                        "application/json");
  }
  httplib::Result Connect(const Json& profile) {
    return Post("/api/databases/connect", profile.dump());
  }
  // Reads the state with a request of its own, to see what the server holds and not what an
  // earlier answer said.
  Json State() {
    return Json::parse(client->Get("/api/state", {{"X-Kolm-Token", server->token()}})->body);
  }
  std::string StateFileText() {
    std::ifstream in(home.config_dir() + "/connections.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string SqlitePath(const std::string& name) { return home.root() + "/" + name; }

  kolm::testing::TempHome home;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<Server> server;
  std::shared_ptr<Databases> dbs;
  std::unique_ptr<httplib::Client> client;
};

// An unknown engine has its own message; faults in the form of the body share one. The port must
// be text, so 5432 as a number is refused.
TEST_F(DatabaseRoutesTest, BadInputIsRefusedAndNothingIsSaved) {
  Start();
  struct {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"unknown engine", R"({"engine":"oracle","name":"x"})", "diese Datenbank ist nicht bekannt"},
      {"engine in other letter case", R"({"engine":"Postgres"})",
       "diese Datenbank ist nicht bekannt"},
      {"port as a number", R"({"engine":"postgres","port":5432})",
       "die Angaben sind unvollständig"},
      {"password as a flag", R"({"engine":"redis","password":true})",
       "die Angaben sind unvollständig"},
      {"not an object", R"(["postgres"])", "die Angaben sind unvollständig"},
      {"not JSON", "engine=postgres", "die Angaben sind unvollständig"},
      {"empty", "", "die Angaben sind unvollständig"},
      {"a name of 1 MiB", R"({"engine":"sqlite","name":")" + std::string(1 << 20, 'n') + "\"}",
       "die Angaben sind unvollständig"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/databases/connect", c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(Json::parse(r->body)["error"], c.error) << c.name;
  }
  // A refused profile must not reach the disk, so the file hasn't even been created.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() + "/connections.json"));
  EXPECT_TRUE(State()["profiles"].empty());

  // Valid JSON, but no object to read a member from.
  auto d = Post("/api/databases/disconnect", "[1]");
  EXPECT_EQ(d->status, 400);
  EXPECT_EQ(Json::parse(d->body)["error"], "die Angaben sind unvollständig");
}

// A port out of range is the driver's to refuse: the profile is saved first, as every profile is.
TEST_F(DatabaseRoutesTest, PortOutOfRangeIsSavedAndFails) {
  Start();
  // The port is text, so it passes the decoding that refuses a number and fails only when the
  // database is opened.
  auto r = Connect({{"id", "p1"}, {"engine", "mysql"}, {"port", "70000"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["error"], "die Datenbank lässt sich nicht öffnen");
  // The failure is kept with the profile, with the same text the request was answered with.
  Json p = State()["profiles"]["p1"];
  EXPECT_EQ(p["state"], "failed");
  EXPECT_EQ(p["detail"], "die Datenbank lässt sich nicht öffnen");
  EXPECT_EQ(p["port"], "70000");
}

TEST_F(DatabaseRoutesTest, SecretsStayOutOfAnswersAndTheFile) {
  // Needs a running Redis with a password; rd carries its address and password.
  KOLM_NEED_DB_SERVER(rd, "REDIS");
  Start();
  Json profile = {{"id", "r1"},      {"engine", "redis"},       {"host", rd.host},
                  {"port", rd.port}, {"password", rd.password}, {"db", "1"}};
  auto first = Connect(profile);
  ASSERT_EQ(first->status, 200) << first->body;
  // The search covers the raw text of the answer, so a password in any member would be found.
  EXPECT_EQ(first->body.find(rd.password), std::string::npos);
  Json answer = Json::parse(first->body);
  EXPECT_EQ(answer["detail"], "pong");
  EXPECT_EQ(answer["profiles"]["r1"]["hasPassword"], true);
  EXPECT_FALSE(answer["profiles"]["r1"].contains("password"));
  EXPECT_EQ(StateFileText().find(rd.password), std::string::npos);
  // The password has gone to the credential store, under the profile's id.
  EXPECT_EQ(store->Lookup("profile.password", "r1")->value_or(""), rd.password);

  // The page leaves the field empty to keep the saved password; the test uses it.
  profile["password"] = "";
  auto kept = Connect(profile);
  ASSERT_EQ(kept->status, 200) << kept->body;
  EXPECT_EQ(Json::parse(kept->body)["profiles"]["r1"]["hasPassword"], true);

  // The wrong password contains the right one, so the searches below would find either of them
  // echoed in an error text.
  profile["password"] = "wrong-" + rd.password;
  auto refused = Connect(profile);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body.find(rd.password), std::string::npos) << refused->body;
  Json p = State()["profiles"]["r1"];
  EXPECT_EQ(p["state"], "failed");
  EXPECT_EQ(p["connected"], true) << "the earlier good record stays until a disconnect";
  EXPECT_EQ(p["detail"].get<std::string>().find(rd.password), std::string::npos);
  EXPECT_EQ(StateFileText().find(rd.password), std::string::npos);
}

TEST_F(DatabaseRoutesTest, SnapshotShowsStatusButNoSecret) {
  Start();
  {
    // The state is written directly, which gives combinations that need no database. p1 is live,
    // p3 is live and failed at once, and p2 has a blank failure and no live record.
    StateOwner& d = server->state_owner();
    std::lock_guard lock(d.mu);
    DbSavedOf(d.file).profiles["p1"] = {.id = "p1", .name = "db", .engine = "postgres", .password = "s3cret"};
    DbSavedOf(d.file).profiles["p2"] = {.id = "p2", .name = "sb", .engine = "supabase", .api_key = "svc"};
    DbSavedOf(d.file).profiles["p3"] = {.id = "p3", .name = "r", .engine = "redis"};
    DbOf(d).live["p1"] = LiveConn{.detail = "PostgreSQL 15 · MCP aktiv"};
    DbOf(d).live["p3"] = LiveConn{.detail = "pong"};
    DbOf(d).failed["p3"] = "Der MCP-Server für den Assistenten ist beendet: exit status 1";
    DbOf(d).failed["p2"] = "  ";
  }
  auto r = client->Get("/api/state", {{"X-Kolm-Token", server->token()}});
  // Both secrets are searched for in the whole answer, since a check of known members would miss
  // one under another name.
  EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
  EXPECT_EQ(r->body.find("svc"), std::string::npos);
  Json p = Json::parse(r->body)["profiles"];
  EXPECT_EQ(p["p1"]["hasPassword"], true);
  // A field that was not set appears as empty text instead of being left out.
  EXPECT_EQ(p["p1"]["host"], "");
  EXPECT_FALSE(p["p1"].contains("password"));
  EXPECT_EQ(p["p1"]["state"], "ok");
  EXPECT_EQ(p["p1"]["label"], "Status in Ordnung");
  EXPECT_EQ(p["p1"]["detail"], "PostgreSQL 15 · MCP aktiv");
  EXPECT_EQ(p["p2"]["hasApiKey"], true);
  EXPECT_FALSE(p["p2"].contains("apiKey"));
  // The failure of p2 is two blanks, which counts as none; without a live record that leaves it
  // idle.
  EXPECT_EQ(p["p2"]["state"], "idle");
  EXPECT_EQ(p["p2"]["label"], "Nicht verbunden");
  // The live record still counts as connected, while the failure decides state, label and detail.
  EXPECT_EQ(p["p3"]["connected"], true);
  EXPECT_EQ(p["p3"]["state"], "failed");
  EXPECT_EQ(p["p3"]["label"], "Status fehlgeschlagen");
  EXPECT_EQ(p["p3"]["detail"], "Der MCP-Server für den Assistenten ist beendet: exit status 1");
}

TEST_F(DatabaseRoutesTest, ConnectStartsTheConnectorOrNotesWhatTheAssistantLacks) {
  testing::FakeStarter starter;
  std::vector<std::shared_ptr<testing::FakeConnector>> made;
  // Two fakes are enough for three connects: the last one gets no key and so never reaches the
  // starter.
  for (int i = 0; i < 2; ++i) {
    made.push_back(std::make_shared<testing::FakeConnector>());
    starter.Prepare(made.back());
  }
  // Atomic because the test changes it while the handler reads it on a thread of the server.
  std::atomic<bool> key_fails{false};
  DatabaseDeps deps;
  deps.hub_key = [&key_fails](const std::string& endpoint) -> Result<std::string> {
    if (key_fails) return Error("der Hub-Schlüssel fehlt: keine Sitzung");
    return "key-for-" + endpoint;
  };
  deps.find_cli = [] { return Result<std::string>(std::string("/usr/bin/kolm")); };
  deps.start_connector = starter.Start();
  // The two slashes show who trims: the key hook receives the endpoint with them, the connector's
  // command line gets it without.
  Start(deps, "https://hub.example//");
  Json profile = {
      {"id", "r1"}, {"engine", "sqlite"}, {"path", SqlitePath("a.db")}, {"password", "pw"}};
  auto r = Connect(profile);
  ASSERT_EQ(r->status, 200) << r->body;
  Json answer = Json::parse(r->body);
  EXPECT_EQ(answer["profiles"]["r1"]["state"], "ok");
  // The answer's own detail is the bare result of the database test, and the profile's detail adds
  // the mark to it.
  EXPECT_EQ(answer["profiles"]["r1"]["detail"],
            answer["detail"].get<std::string>() + " · MCP aktiv");
  auto starts = starter.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(starts[0].args.begin(), starts[0].args.begin() + 3),
            (std::vector<std::string>{"--url", "https://hub.example", "mcp"}));
  EXPECT_EQ(starts[0].secrets.at("api-key"), "key-for-https://hub.example//");

  // Connecting again kills the first connector before the second starts.
  profile["password"] = "";
  ASSERT_EQ(Connect(profile)->status, 200);
  EXPECT_EQ(made[0]->kills(), 1);

  // From here the key hook fails, so AttachMCP isn't called and its message becomes the note.
  key_fails = true;
  answer = Json::parse(Connect(profile)->body);
  Json p = answer["profiles"]["r1"];
  EXPECT_EQ(p["state"], "ok") << "the database is reachable";
  EXPECT_EQ(p["detail"],
            answer["detail"].get<std::string>() + " · der Hub-Schlüssel fehlt: keine Sitzung");
  // AttachMCP had no part in this connect, so the kill comes from saving and testing the profile
  // again.
  EXPECT_EQ(made[1]->kills(), 1) << "the new test ended the record's connector";
  // Both connectors have been killed, so their watchers can finish and this wait ends.
  dbs->WaitForBackground();
}

TEST_F(DatabaseRoutesTest, NoInstanceAddressIsANote) {
  // An endpoint of blanks is trimmed to nothing, the same as no instance at all.
  Start({}, "  ");
  Json answer = Json::parse(Connect({{"engine", "sqlite"}, {"path", SqlitePath("b.db")}})->body);
  ASSERT_EQ(answer["profiles"].size(), 1u);
  Json p = answer["profiles"].begin().value();
  // The request named no id, so the server made one of 16 characters; that is why the profile is
  // taken from the front of the list.
  EXPECT_EQ(p["id"].get<std::string>().size(), 16u);
  // A profile without a name is given its engine's.
  EXPECT_EQ(p["name"], "sqlite");
  EXPECT_EQ(p["state"], "ok");
  EXPECT_EQ(p["detail"],
            answer["detail"].get<std::string>() +
                " · Die Datenbank ist erreichbar, der Assistent sieht sie noch nicht. Bitte in der "
                "Instanz angemeldet sein.");
}

TEST_F(DatabaseRoutesTest, DisconnectKeepsTheProfileIdle) {
  Start();
  ASSERT_EQ(Connect({{"id", "s1"}, {"engine", "sqlite"}, {"path", SqlitePath("c.db")}})->status,
            200);
  // The member is called "engine" but holds the profile's id.
  auto r = Post("/api/databases/disconnect", R"({"engine":"s1"})");
  ASSERT_EQ(r->status, 200);
  Json p = Json::parse(r->body)["profiles"]["s1"];
  EXPECT_EQ(p["state"], "idle");
  EXPECT_EQ(p["connected"], false);
  // Disconnecting drops the live record and leaves the saved profile in the file.
  EXPECT_NE(StateFileText().find("\"s1\""), std::string::npos);
}

TEST_F(DatabaseRoutesTest, RemoveForgetsTheProfileItsSecretAndItsConnector) {
  testing::FakeStarter starter;
  auto connector = std::make_shared<testing::FakeConnector>();
  starter.Prepare(connector);
  DatabaseDeps deps;
  deps.hub_key = [](const std::string&) -> Result<std::string> { return std::string("key"); };
  deps.find_cli = [] { return Result<std::string>(std::string("/usr/bin/kolm")); };
  deps.start_connector = starter.Start();
  Start(deps);
  Json profile = {{"id", "r1"}, {"engine", "sqlite"}, {"path", SqlitePath("r.db")}, {"password", "pw"}};
  ASSERT_EQ(Connect(profile)->status, 200);
  // Shows that there is a secret to forget; without it the last check on the store would prove
  // nothing.
  ASSERT_TRUE(store->Lookup("profile.password", "r1")->has_value());

  // The first three bodies give no usable id and fail in the route; the last has one that no saved
  // profile carries.
  struct Case {
    std::string body, error;
  } refused[] = {
      {"{}", "die Verbindung fehlt"},
      {R"({"id":7})", "die Verbindung fehlt"},
      {"kein json", "die Verbindung fehlt"},
      {R"({"id":"nix"})", "diese Verbindung ist nicht bekannt"},
  };
  for (const auto& c : refused) {
    auto r = Post("/api/databases/remove", c.body);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(Json::parse(r->body)["error"], c.error) << c.body;
  }

  // A write that fails keeps the profile, live and saved.
  std::filesystem::rename(home.config_dir(), home.config_dir() + ".away");
  // An ordinary file now stands where the configuration folder was, so nothing can be written
  // beneath it.
  std::ofstream(home.config_dir()) << "";
  auto failed = Post("/api/databases/remove", R"({"id":"r1"})");
  EXPECT_EQ(failed->status, 400);
  // The profile is still saved and live, and its connector still runs: a removal that can't be
  // written must not take effect halfway.
  EXPECT_EQ(State()["profiles"]["r1"]["state"], "ok");
  EXPECT_EQ(connector->kills(), 0);
  // The file has to go before the folder can take back its name.
  std::filesystem::remove(home.config_dir());
  std::filesystem::rename(home.config_dir() + ".away", home.config_dir());

  auto r = Post("/api/databases/remove", R"({"id":"r1"})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["profiles"], Json::object());
  // One kill in total, so the failed removal before had left the connector alone.
  EXPECT_EQ(connector->kills(), 1);
  EXPECT_EQ(StateFileText().find("r1"), std::string::npos);
  // The lookup itself succeeds and finds nothing, which is different from a store that can't be
  // read.
  EXPECT_FALSE(store->Lookup("profile.password", "r1")->has_value());
  // The connector has ended, so its watcher finishes while the fakes are still there.
  dbs->WaitForBackground();
}

// After a restart every saved profile is tested again in the background; a profile behind a
// silent port does not hold up the state answer.
TEST_F(DatabaseRoutesTest, RestartTestsSavedProfilesInTheBackground) {
  // Takes connections and stays silent, so the test of "b" lasts until its time bound.
  testing::SilentListener silent;
  Start();
  ASSERT_EQ(Connect({{"id", "a"}, {"engine", "sqlite"}, {"path", SqlitePath("d.db")}})->status,
            200);
  {
    // Saved without a test: the first run would wait for the silent port too.
    StateOwner& d = server->state_owner();
    std::lock_guard lock(d.mu);
    DbSavedOf(d.file).profiles["b"] = {.id = "b",
                            .engine = "postgres",
                            .host = "127.0.0.1",
                            .port = silent.port(),
                            .password = "pg-secret"};
    // Writes the file while the lock is still held, as the name asks; the second server reads "b"
    // from there.
    ASSERT_TRUE(d.PersistLocked().ok());
  }
  server->Stop();

  Start();
  Json before = State()["profiles"];
  // Live records exist in memory alone, so both profiles are idle until the start-up has tested
  // them.
  EXPECT_EQ(before["a"]["state"], "idle");
  EXPECT_EQ(before["b"]["state"], "idle");
  std::atomic<bool> done{false};
  // The start-up blocks until the silent port's bound, so it needs its own thread if the state is
  // to be asked for meanwhile.
  std::thread startup([&] {
    server->RunStartup();
    done = true;
  });
  Json during = State()["profiles"];
  // The order matters: done is read after the answer has arrived, so false proves that the answer
  // didn't wait for the start-up.
  EXPECT_FALSE(done) << "the state answer came only after the reconnection";
  EXPECT_NE(during["b"]["state"], "ok");
  startup.join();
  Json after = State()["profiles"];
  EXPECT_EQ(after["a"]["state"], "ok");
  EXPECT_EQ(after["b"]["state"], "failed");
  // The bound ended the wait, and "a" became ready regardless of it.
  EXPECT_EQ(after["b"]["detail"], "keine Verbindung: Zeitüberschreitung");
}

// The key a connect request got lived only in memory; after a restart the start-up obtains one
// the same way (here a fake hub_key), once for all profiles, and notes its failure as a connect
// request would.
TEST_F(DatabaseRoutesTest, RestartObtainsTheHubKeyAsAConnectDoes) {
  // This first server has no key hook, so the profiles are saved without a connector.
  Start();
  for (const char* id : {"a", "b"})
    ASSERT_EQ(Connect({{"id", id}, {"engine", "sqlite"}, {"path", SqlitePath(std::string(id) + ".db")}})
                  ->status,
              200);
  server->Stop();

  struct Case {
    const char* name;
    bool key_fails;
    const char* detail_tail;
    // How many connectors the start-up should start: one per profile with a key, none without.
    size_t starts;
  } cases[] = {
      {"key obtained", false, " · MCP aktiv", 2},
      {"key refused", true, " · Bitte zuerst in KOLM AI anmelden.", 0},
  };
  // Each round starts a new server on the same saved profiles, so the second begins as the first
  // did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStarter starter;
    // One fake for each of the two profiles; in the round without a key they stay unused.
    for (int i = 0; i < 2; ++i) starter.Prepare(std::make_shared<testing::FakeConnector>());
    // Counts the calls of the key hook, which may run on another thread.
    std::atomic<int> asked{0};
    DatabaseDeps deps;
    deps.hub_key = [&asked, &c](const std::string& endpoint) -> Result<std::string> {
      ++asked;
      if (c.key_fails) return Error("Bitte zuerst in KOLM AI anmelden.");
      return "key-for-" + endpoint;
    };
    // Given here as a hook of its own; a connect request would otherwise fall back to the shell's
    // endpoint.
    deps.current_endpoint = [] { return std::string("https://hub.example"); };
    deps.find_cli = [] { return Result<std::string>(std::string("/usr/bin/kolm")); };
    deps.start_connector = starter.Start();
    Start(deps);
    server->RunStartup();
    Json after = State()["profiles"];
    for (const char* id : {"a", "b"}) {
      // Both rounds expect "ok": a refused key concerns the assistant and not the database.
      EXPECT_EQ(after[id]["state"], "ok") << after[id];
      const std::string detail = after[id]["detail"];
      // Only the end is compared, because the detail begins with whatever the database answered.
      EXPECT_EQ(detail.substr(detail.size() - std::string(c.detail_tail).size()), c.detail_tail)
          << detail;
    }
    EXPECT_EQ(asked, 1) << "one key for every profile";
    auto starts = starter.starts();
    ASSERT_EQ(starts.size(), c.starts);
    // Both connectors get the one key that was obtained, and the loop is empty in the round
    // without one.
    for (const auto& st : starts) EXPECT_EQ(st.secrets.at("api-key"), "key-for-https://hub.example");
    // Disconnecting ends the connectors, which their watchers wait for.
    for (const char* id : {"a", "b"})
      ASSERT_EQ(Post("/api/databases/disconnect", Json{{"engine", id}}.dump())->status, 200);
    // The watchers must be done before this round's starter goes away.
    dbs->WaitForBackground();
    server->Stop();
  }
}

// The start-up's tests run one after another and may reach a profile long after the page has
// acted on it; what the user did there stands.
TEST_F(DatabaseRoutesTest, RestartLeavesProfilesThePageActedOnMeanwhile) {
  // Gives the test its time window: while "a" waits for an answer, the page can act on "b".
  testing::SilentListener silent;
  Start();
  {
    // "a" holds the start-up back until its bound; "b" comes after it.
    StateOwner& d = server->state_owner();
    std::lock_guard lock(d.mu);
    DbSavedOf(d.file).profiles["a"] = {.id = "a", .engine = "postgres", .host = "127.0.0.1",
                            .port = silent.port()};
    DbSavedOf(d.file).profiles["b"] = {.id = "b", .engine = "sqlite", .path = SqlitePath("b.db")};
    // Nothing was tested here, so the second server finds both profiles saved and neither of them
    // live.
    ASSERT_TRUE(d.PersistLocked().ok());
  }
  server->Stop();

  Start();
  std::thread startup([&] { server->RunStartup(); });
  // "b" isn't live yet, so there is nothing to end; the disconnect still has to count as the
  // user's wish.
  ASSERT_EQ(Post("/api/databases/disconnect", Json{{"engine", "b"}}.dump())->status, 200);
  startup.join();
  Json after = State()["profiles"];
  // Shows that the start-up really ran its tests, so the idle "b" below isn't just one that was
  // not reached.
  EXPECT_EQ(after["a"]["state"], "failed");
  // Its file could be opened, so "ok" here would mean that the start-up had overridden the
  // disconnect.
  EXPECT_EQ(after["b"]["state"], "idle") << after["b"];
}

}  // namespace
}  // namespace kolm::local
