// The connector's rules with stand-in processes: the 900 ms rule, the reason texts, the watcher's
// identity check, and stopping.
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/db/databases.h"
#include "local/db/testing/fake_connector.h"
#include "local/tools/supervision.h"

namespace kolm::local {
namespace {

using testing::FakeConnector;

// Runs a real Databases on faked processes. Profile "p" is made live before each test because
// AttachMCP records a connector only in a live entry that already exists; without one it kills the
// process and still reports success.
class ConnectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
    DatabaseDeps deps;
    // cli_error is read at the time of the call, so a test can let the lookup fail after SetUp has
    // handed the deps over.
    deps.find_cli = [this]() -> Result<std::string> {
      if (!cli_error.empty()) return Error(cli_error);
      return std::string("/opt/kolm/bin/kolm");
    };
    deps.start_connector = starter.Start();
    dbs = std::make_unique<Databases>(*dir, std::move(deps));
    SetLive("p", "3.40.1");
  }
  // The fakes are ended first: the destructor of Databases waits for its background work, and that
  // blocks in Wait until the process has an end. The state owner outlives dbs, since a watcher
  // locks its mutex.
  void TearDown() override {
    for (auto& c : made) c->Kill();
    dbs.reset();  // waits for the waiters
  }
  // Queues a fake for a coming start; several are handed out in the order they were prepared. err
  // is what the process has written to standard error. The copy in made lets TearDown end it.
  std::shared_ptr<FakeConnector> Prepare(std::string err = "") {
    auto c = std::make_shared<FakeConnector>(std::move(err));
    made.push_back(c);
    starter.Prepare(c);
    return c;
  }
  // Replaces the whole record, so a connector held by an earlier one is dropped from it without
  // being killed.
  void SetLive(const std::string& id, const std::string& detail) {
    std::lock_guard lock(dir->mu);
    DbOf(*dir).live[id] = LiveConn{.detail = detail};
  }
  // Copies both halves under one lock, so they belong to the same moment. The lookup in live adds
  // an empty record where there was none, so this can't tell whether a profile is live.
  std::pair<LiveConn, std::string> Record(const std::string& id) {
    std::lock_guard lock(dir->mu);
    auto f = DbOf(*dir).failed.find(id);
    return {DbOf(*dir).live[id], f == DbOf(*dir).failed.end() ? "" : f->second};
  }
  // Waits until the watcher has recorded the profile's failure (or one step has passed).
  std::string WaitForFailure(const std::string& id) {
    // Each poll stores the text it read, so the returned value is the one that ended the wait.
    // When the time runs out it is empty and the caller's comparison fails.
    std::string f;
    kolm::testing::WaitUntil([&] { return !(f = Record(id).second).empty(); });
    return f;
  }
  Profile Sqlite() { return {.id = "p", .engine = "sqlite", .path = "/data/a.db"}; }

  kolm::testing::TempHome home;
  testing::FakeStarter starter;
  std::vector<std::shared_ptr<FakeConnector>> made;
  std::string cli_error;
  std::unique_ptr<StateOwner> dir;
  std::unique_ptr<Databases> dbs;
};

TEST_F(ConnectorsTest, UpAfter900MsThenItsEndIsRecorded) {
  auto c = Prepare();
  {
    // An old failure is planted so that its removal by the successful start can be seen.
    std::lock_guard lock(dir->mu);
    DbOf(*dir).failed["p"] = "alt";
  }
  // The blanks and trailing slashes are there to be trimmed; the arguments below expect the bare
  // address.
  ASSERT_TRUE(dbs->AttachMCP(" https://hub.example/// ", "key-1", Sqlite()).ok());
  auto starts = starter.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, "/opt/kolm/bin/kolm");
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"--url", "https://hub.example", "mcp", "kolm",
                                      "sqlite-connector", "--dbpath", "/data/a.db"}));
  EXPECT_EQ(starts[0].secrets, (std::map<std::string, std::string>{{"api-key", "key-1"}}))
      << "the key is kept off the command line";
  auto [live, failure] = Record("p");
  EXPECT_EQ(live.mcp, c);
  EXPECT_EQ(live.detail, "3.40.1 · MCP aktiv");
  EXPECT_EQ(failure, "") << "a connector that came up removes the failure";

  // AttachMCP has returned, so the 900 ms are over and this end reaches the watcher instead of
  // becoming the start's error.
  c->End("exit status 1");
  EXPECT_EQ(WaitForFailure("p"), "Der MCP-Server für den Assistenten ist beendet: exit status 1");
  // The watcher clears the connector but keeps the live record: the database itself is still
  // reachable.
  auto [after, _] = Record("p");
  EXPECT_FALSE(after.mcp);
  EXPECT_EQ(after.detail, "3.40.1 · MCP aktiv") << "the detail stays";
}

// The reason is the trimmed error output, else the exit text, else a fixed sentence. An output of
// " \n" trims to nothing, and with an empty end too the fixed sentence is used. 400 letters are
// cut to 300, not counting the text in front.
TEST_F(ConnectorsTest, EndWithinTheFirst900MsIsTheNote) {
  struct {
    std::string err, end, note;
  } cases[] = {
      {"  connect: password authentication failed\n", "exit status 1",
       "die Datenbank ist erreichbar, der Assistent aber nicht: connect: password authentication "
       "failed"},
      {"", "exit status 2",
       "die Datenbank ist erreichbar, der Assistent aber nicht: exit status 2"},
      {" \n", "",
       "die Datenbank ist erreichbar, der Assistent aber nicht: Der MCP-Server ist sofort "
       "beendet."},
      {std::string(400, 'e'), "exit status 1",
       "die Datenbank ist erreichbar, der Assistent aber nicht: " + std::string(300, 'e')},
  };
  for (const auto& k : cases) {
    auto c = Prepare(k.err);
    // The end is set before the start, so the wait for it returns early instead of lasting 900 ms.
    c->End(k.end);
    Status s = dbs->AttachMCP("https://hub.example", "key", Sqlite());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), k.note);
    // AttachMCP hands this failure back as its status and writes nothing to the records; noting it
    // is the caller's part.
    auto [live, failure] = Record("p");
    EXPECT_FALSE(live.mcp);
    EXPECT_EQ(live.detail, "3.40.1") << "the live record is not changed";
  }
}

// A later end is cut at 240 characters, where an early one is cut at 300. The tab and the newline
// are trimmed before the cut, so they don't count.
TEST_F(ConnectorsTest, WatcherReasonIsTheErrorOutputCut) {
  auto c = Prepare("\t" + std::string(300, 'x') + "\n");
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  c->End("exit status 3");
  EXPECT_EQ(WaitForFailure("p"),
            "Der MCP-Server für den Assistenten ist beendet: " + std::string(240, 'x'));
}

// AttachMCP takes the old connector out of the live record before it kills it. The first watcher
// then finds another connector there, or none, and leaves without writing a failure.
TEST_F(ConnectorsTest, SecondConnectKillsTheFirstWhoseEndChangesNothing) {
  auto first = Prepare();
  auto second = Prepare();
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  EXPECT_EQ(first->kills(), 1) << "killed before the second started";
  auto [live, failure] = Record("p");
  EXPECT_EQ(live.mcp, second);
  // Attaching appends to the detail that is there, and nothing resets it between these two calls,
  // so the mark appears twice.
  EXPECT_EQ(live.detail, "3.40.1 · MCP aktiv · MCP aktiv");
  EXPECT_EQ(second->kills(), 0);
  // Once every watcher is done (the second's too, stopped silently), none wrote an end.
  dbs->StopMCP("p");
  // Waiting first gives the check below its meaning: a watcher still running could write its
  // failure afterwards.
  dbs->WaitForBackground();
  EXPECT_EQ(Record("p").second, "");
}

TEST_F(ConnectorsTest, DisconnectAndStopKillSilently) {
  auto c = Prepare();
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  dbs->Disconnect("p");
  EXPECT_EQ(c->kills(), 1);
  dbs->WaitForBackground();  // its watcher has seen the end
  EXPECT_EQ(Record("p").second, "") << "the end of a killed connector is not reported";

  // A live record is set anew so that the second connector has a place to be recorded; this time
  // StopMCP alone ends it, without a disconnect.
  SetLive("p", "pong");
  auto d = Prepare();
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  dbs->StopMCP("p");
  EXPECT_EQ(d->kills(), 1);
  dbs->WaitForBackground();
  auto [live, failure] = Record("p");
  EXPECT_FALSE(live.mcp);
  EXPECT_EQ(failure, "");
}

// A connector that comes up after its profile was disconnected is held by nobody: it is ended.
TEST_F(ConnectorsTest, ConnectorWithoutLiveRecordIsEnded) {
  {
    std::lock_guard lock(dir->mu);
    DbOf(*dir).live.clear();
  }
  auto c = Prepare();
  // The start still counts as a success: the user has disconnected meanwhile, so there is nothing
  // to report.
  EXPECT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  EXPECT_EQ(c->kills(), 1);
}

// The application's end kills the recorded connectors, waits for them, and lets no new one run:
// a start asked for afterwards fails, and one that comes up meanwhile is killed.
TEST_F(ConnectorsTest, TheApplicationsEndKillsConnectorsAndStopsStarts) {
  auto running = Prepare();
  ASSERT_TRUE(dbs->AttachMCP("https://hub.example", "key", Sqlite()).ok());
  // The second start uses its own profile, so that its StopMCP leaves the running connector of "p"
  // to the application's end.
  SetLive("q", "");
  auto coming = Prepare();
  Status late;
  std::thread start([&] {
    late = dbs->AttachMCP("https://hub.example", "key",
                          {.id = "q", .engine = "sqlite", .path = "/b.db"});
  });
  // The start has been asked for but AttachMCP is still in its 900 ms wait, the window in which
  // the stop can pass the new process by.
  ASSERT_TRUE(kolm::testing::WaitUntil([&] { return starter.starts().size() == 2; }));
  StopAllChildren(*dir);
  EXPECT_EQ(running->kills(), 1);
  start.join();
  // Came up after the stop (the usual case), or, on a slow machine, before it and stopped by it.
  EXPECT_TRUE(late.ok() || late.message() == kEndingMessage) << late.message();
  // Holds on either path: AttachMCP kills the process when it sees the ending flag, or the stop
  // finds it in the live record.
  EXPECT_EQ(coming->kills(), 1);
  // The ending flag is checked before the process is started, so the number of starts stays at
  // two.
  EXPECT_EQ(dbs->AttachMCP("https://hub.example", "key", Sqlite()).message(), kEndingMessage);
  EXPECT_EQ(starter.starts().size(), 2u);
}

// The calls follow the order of checks in AttachMCP backwards or forwards as needed; each one must
// fail at its own check, with the text of that check.
TEST_F(ConnectorsTest, WhatStopsTheStart) {
  const std::string login =
      "Die Datenbank ist erreichbar, der Assistent sieht sie noch nicht. Bitte in der Instanz "
      "angemeldet sein.";
  // Trimming leaves nothing of " / ", so it counts as no address.
  EXPECT_EQ(dbs->AttachMCP(" / ", "key", Sqlite()).message(), login);
  EXPECT_EQ(dbs->AttachMCP("https://hub.example", " ", Sqlite()).message(), login);
  EXPECT_EQ(dbs->AttachMCP("https://hub.example", "k", {.id = "p", .engine = "oracle"}).message(),
            "für diese Datenbank gibt es keinen MCP-Connector");
  // No fake was prepared, so the starter itself fails; its message is wrapped in the German
  // prefix.
  EXPECT_EQ(dbs->AttachMCP("https://hub.example", "k", Sqlite()).message(),
            "der MCP-Server startet nicht: no such file");
  // The lookup's own message comes back unchanged, without that prefix.
  cli_error = "das Hilfsprogramm kolm ist nicht zu finden";
  EXPECT_EQ(dbs->AttachMCP("https://hub.example", "k", Sqlite()).message(), cli_error);
  // Of the five calls only the one without a prepared fake got as far as the starter.
  EXPECT_EQ(starter.starts().size(), 1u);
}

}  // namespace
}  // namespace kolm::local
