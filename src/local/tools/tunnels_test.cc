#include "local/tools/tunnels.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "local/tools/sandbox.h"
#include "local/tools/testing/stand_in.h"

namespace kolm::local {
namespace {

using kolm::testing::ToolsHome;
using kolm::testing::WaitUntil;

TEST(TunnelCommandTest, ArgumentsAndErrors) {
  struct Case {
    TunnelConfig t;
    std::string want;  // arguments joined by "|", or the error
  } cases[] = {
      {{.mode = "expose", .port = "8080"}, "tunnel|expose|8080"},
      {{.mode = "expose", .is_public = true, .port = "8080", .tunnel_id = "tid"},
       "tunnel|expose|8080|--public|--tunnel-id|tid"},
      {{.mode = "expose", .is_public = true}, "für Expose wird der lokale Port gebraucht"},
      {{.mode = "connect", .port = "9000", .tunnel_id = "tid"},
       "tunnel|connect|tid|--listen|127.0.0.1:9000"},
      {{.mode = "connect", .port = "9000", .listen = "0.0.0.0:1", .tunnel_id = "tid"},
       "tunnel|connect|tid|--listen|0.0.0.0:1"},
      {{.mode = "connect", .port = "9000"}, "für Connect wird die Tunnel-ID gebraucht"},
      {{.mode = "connect", .tunnel_id = "tid"}, "für Connect wird ein lokaler Port gebraucht"},
      {{.mode = "Expose", .port = "1"}, "dieser Tunnel-Modus ist nicht bekannt"},
      {{.port = "1"}, "dieser Tunnel-Modus ist nicht bekannt"},
  };
  for (const auto& c : cases) {
    auto args = TunnelCommand(c.t);
    std::string got;
    if (args.ok()) {
      // The bar goes in only once got holds something, so tunnel, expose and 8080 become
      // "tunnel|expose|8080" with no leading bar.
      for (const auto& a : *args) got += (got.empty() ? "" : "|") + a;
    } else {
      got = args.error().message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FirstURLTest, FirstHttpsWord) {
  struct Case {
    const char* log;
    const char* want;
  } cases[] = {
      {"Tunnel bereit: https://t1.example.com.\n", "https://t1.example.com"},
      {"https://a.example,, https://b.example", "https://a.example"},
      {"http://plain.example https://s.example/x.,.", "https://s.example/x"},
      {"\thttps://tab.example\n", "https://tab.example"},
      {"xhttps://no.example https:/ https://", "https://"},
      {"nothing here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstURL(c.log), c.want) << c.log;
}

class TunnelTest : public ::testing::Test {
 protected:
  StateOwner& d() { return *env.dir; }
  // With an empty id StartTunnel assigns one; a fixed id lets a test start the same tunnel again.
  TunnelConfig Expose(const std::string& port, const std::string& id = "") {
    TunnelConfig t;
    t.id = id;
    t.mode = "expose";
    t.is_public = true;
    t.port = port;
    t.hub_url = "https://hub.example";
    t.api_key = "tunnel-key";
    return t;
  }
  // Takes d().mu itself, so call it without holding the lock. An index past the end gives an empty
  // value, which lets a poll on the state begin before the tunnel is listed.
  OrderedJson Snapshot(size_t i = 0) {
    std::lock_guard lock(d().mu);
    OrderedJson list = TunnelSnapshotsLocked(d());
    return i < list.size() ? list[i] : OrderedJson();
  }
  // Reads the saved definitions, not the snapshot; at() throws when there is no tunnel i.
  std::string IdAt(size_t i) {
    std::lock_guard lock(d().mu);
    return ToolsSavedOf(d().file).tunnels.at(i).id;
  }
  // Every try takes a new snapshot and lets go of the lock afterwards, so other threads can update
  // the state between tries.
  bool StateIs(const std::string& state, size_t i = 0) {
    return WaitUntil([&] { return Snapshot(i)["state"] == state; });
  }
  // Needs a tunnel that is already listed, because the log must be a string for get to succeed.
  bool LogHas(const std::string& text, size_t i = 0) {
    return WaitUntil(
        [&] { return Snapshot(i)["log"].get<std::string>().find(text) != std::string::npos; });
  }

  ToolsHome env;
};

TEST_F(TunnelTest, StartShowsTheAddressAndStopEndsIdle) {
  ::setenv("AI_HUB_URL", "https://inherited.example", 1);
  env.Tool("echo 'Tunnel bereit: https://t1.example.com.'\nexec sleep 600\n");
  TunnelConfig t = Expose(" 8080 ");
  t.tunnel_id = " tid ";
  t.hub_url = " https://hub.example ";
  ASSERT_TRUE(StartTunnel(d(), t).ok());
  ::unsetenv("AI_HUB_URL");
  ASSERT_TRUE(LogHas("bereit"));
  EXPECT_EQ(env.Args(), env.tool + "\ntunnel\nexpose\n8080\n--public\n--tunnel-id\ntid\n");
  std::string child_env = env.Env();
  EXPECT_NE(child_env.find("\nAI_HUB_URL=https://hub.example\n"), std::string::npos);
  EXPECT_NE(child_env.find("\nAI_HUB_API_KEY=tunnel-key\n"), std::string::npos);
  EXPECT_EQ(child_env.find("inherited"), std::string::npos);

  OrderedJson s = Snapshot();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["state"], "ok");
  EXPECT_EQ(s["label"], "Status in Ordnung");
  EXPECT_EQ(s["url"], "https://t1.example.com");
  EXPECT_EQ(s["detail"], "https://t1.example.com");
  EXPECT_EQ(s["name"], "Tunnel 8080");
  EXPECT_EQ(s["port"], "8080");
  EXPECT_EQ(s["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(s.find("apiKey"), s.end());
  EXPECT_EQ(s.find("hubUrl"), s.end());

  StopTunnel(d(), s["id"]);
  ASSERT_TRUE(StateIs("idle"));
  s = Snapshot();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["label"], "Nicht gestartet");
  EXPECT_EQ(s["detail"], "");
  // What it wrote stays readable; its address went with it.
  EXPECT_EQ(s["log"], "Tunnel bereit: https://t1.example.com.\n");
  EXPECT_EQ(s["url"], "");
}

TEST_F(TunnelTest, UncleanEndsShowFailed) {
  struct Case {
    const char* body;
    const char* detail;
    const char* log;
  } cases[] = {
      {"echo kaputt\nexit 1\n", "exit status 1", "kaputt\n"},
      {"echo 'kolm: der Hub hat den API-Key abgelehnt (HTTP 401)' >&2\nexit 2\n", "exit status 2",
       "kolm: der Hub hat den API-Key abgelehnt (HTTP 401)\n"},
      {"kill -KILL $$\n", "signal: killed", ""},
  };
  for (const auto& c : cases) {
    env.Tool(c.body);
    ASSERT_TRUE(StartTunnel(d(), Expose("8080", "fixed")).ok()) << c.body;
    ASSERT_TRUE(StateIs("failed")) << c.body;
    OrderedJson s = Snapshot();
    EXPECT_EQ(s["label"], "Status fehlgeschlagen");
    EXPECT_EQ(s["detail"], c.detail);
    EXPECT_EQ(s["running"], false);
    // The end says only how; the tool's own reason is in what it wrote, standard error too.
    EXPECT_EQ(s["log"], c.log) << c.body;
  }
}

TEST_F(TunnelTest, RemoveStopsTheChildAndForgetsTheDefinitionAndItsKey) {
  env.Tool("exec sleep 600\n");
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "a")).ok());
  ASSERT_TRUE(StartTunnel(d(), Expose("8081", "b")).ok());
  EXPECT_EQ(RemoveTunnel(d(), "nix").message(), "dieser Tunnel ist nicht bekannt");

  // A write that fails keeps the definition, in its place, and its child.
  std::filesystem::rename(env.home.config_dir(), env.home.config_dir() + ".away");
  std::ofstream(env.home.config_dir()) << "";
  EXPECT_FALSE(RemoveTunnel(d(), "a").ok());
  EXPECT_EQ(IdAt(0), "a");
  EXPECT_EQ(Snapshot(0)["running"], true);
  std::filesystem::remove(env.home.config_dir());
  std::filesystem::rename(env.home.config_dir() + ".away", env.home.config_dir());

  ASSERT_TRUE(RemoveTunnel(d(), "a").ok());
  EXPECT_EQ(Snapshot(0)["id"], "b");
  EXPECT_EQ(Snapshot(1), OrderedJson());
  {
    std::lock_guard lock(d().mu);
    EXPECT_EQ(ToolsSavedOf(d().file).tunnel.id, "b") << "the legacy record follows the list";
  }
  EXPECT_TRUE(WaitUntil([] { return testing::Children().alive == 1; }));
  EXPECT_EQ(testing::ReadFile(env.home.config_dir() + "/connections.json").find("\"a\""),
            std::string::npos);
}

TEST_F(TunnelTest, RunningTunnelsAndTheirPorts) {
  env.Tool("echo läuft\nexec sleep 600\n");
  ASSERT_TRUE(StartTunnel(d(), Expose("8080")).ok());
  std::string first = IdAt(0);
  // The id decides here: the running tunnel is refused although 9090 is a free port.
  Status again = StartTunnel(d(), Expose("9090", first));
  EXPECT_EQ(again.message(), "dieser Tunnel läuft bereits");
  // This one has no id and so would be a new tunnel; the port alone gets it refused.
  Status same_port = StartTunnel(d(), Expose("8080"));
  EXPECT_EQ(same_port.message(), "dieser Port wird schon von einem Tunnel benutzt");
  ASSERT_TRUE(StartTunnel(d(), Expose("9090")).ok()) << "another port runs beside it";
  StopTunnel(d(), first);
  // The port is released when the child has ended, so the next start has to wait for idle.
  ASSERT_TRUE(StateIs("idle", 0));
  EXPECT_TRUE(StartTunnel(d(), Expose("8080")).ok()) << "the port is free once the first ended";
  std::lock_guard lock(d().mu);
  // Three successful starts without an id make three entries, two of them for port 8080; the two
  // refused starts add none.
  EXPECT_EQ(ToolsSavedOf(d().file).tunnels.size(), 3u);
}

TEST_F(TunnelTest, LateEndOfAnOldChildLeavesTheRestartedOne) {
  env.Tool("echo läuft\nexec sleep 600\n");
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "t1")).ok());
  std::shared_ptr<CommandProc> old;
  {
    std::lock_guard lock(d().mu);
    // The copied pointer keeps the old process object alive after the restart has put a new one in
    // its place.
    old = ToolsOf(d()).tunnels["t1"].proc;
  }
  StopTunnel(d(), "t1");
  ASSERT_TRUE(StateIs("idle"));
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "t1")).ok());
  // WaitTunnel has to notice that old is no longer the current process of "t1"; otherwise this
  // late end would mark the running child as stopped.
  WaitTunnel(d(), "t1", old);  // the old child's end arrives once more, late
  OrderedJson s = Snapshot();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["state"], "ok");
}

TEST_F(TunnelTest, HubAndKeyRules) {
  env.Tool("echo läuft\nexec sleep 600\n");
  TunnelConfig t = Expose("8080", "t1");
  t.api_key = "";
  EXPECT_EQ(StartTunnel(d(), t).message(), "Hub-Adresse und API-Key werden gebraucht");
  t = Expose("8080", "t1");
  // An address of blanks counts as missing.
  t.hub_url = "  ";
  EXPECT_EQ(StartTunnel(d(), t).message(), "Hub-Adresse und API-Key werden gebraucht");
  {
    std::lock_guard lock(d().mu);
    EXPECT_TRUE(ToolsSavedOf(d().file).tunnels.empty()) << "a refused start saves nothing";
  }
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "t1")).ok());
  StopTunnel(d(), "t1");
  ASSERT_TRUE(StateIs("idle"));
  // Without a key the saved key and, with no address either, the saved address are used.
  t = Expose("8080", "t1");
  t.api_key = " ";
  t.hub_url = "";
  ASSERT_TRUE(StartTunnel(d(), t).ok());
  ASSERT_TRUE(LogHas("läuft"));
  EXPECT_NE(env.Env().find("\nAI_HUB_API_KEY=tunnel-key\n"), std::string::npos);
  EXPECT_NE(env.Env().find("\nAI_HUB_URL=https://hub.example\n"), std::string::npos);
}

TEST_F(TunnelTest, SavedDefinitionsAndTheLegacyRecord) {
  env.Tool("exit 0\n");
  TunnelConfig c;
  c.mode = " connect ";
  c.port = "7000";
  c.tunnel_id = " remote ";
  c.hub_url = "https://hub.example";
  c.api_key = "k";
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "a")).ok());
  ASSERT_TRUE(StateIs("idle", 0));
  ASSERT_TRUE(StartTunnel(d(), c).ok());
  // The recorded arguments may still be those of the expose run until the second child has written
  // its own, hence the wait for "connect".
  ASSERT_TRUE(WaitUntil([&] { return env.Args().find("connect") != std::string::npos; }));
  EXPECT_EQ(env.Args(), env.tool + "\ntunnel\nconnect\nremote\n--listen\n127.0.0.1:7000\n");
  std::lock_guard lock(d().mu);
  ASSERT_EQ(ToolsSavedOf(d().file).tunnels.size(), 2u);
  EXPECT_EQ(ToolsSavedOf(d().file).tunnels[1].mode, "connect");
  EXPECT_EQ(ToolsSavedOf(d().file).tunnels[1].tunnel_id, "remote");
  EXPECT_EQ(ToolsSavedOf(d().file).tunnel, ToolsSavedOf(d().file).tunnels[0]) << "the legacy record mirrors the first";
}

// A start whose settings cannot be saved changes nothing and starts nothing, tunnel or sandbox.
TEST_F(TunnelTest, UnsavedStartsAreUndoneAndStartNothing) {
  env.Tool("exit 0\n");
  ASSERT_TRUE(StartTunnel(d(), Expose("8080", "a")).ok());
  ASSERT_TRUE(StateIs("idle", 0));
  ToolsSaved saved;
  {
    std::lock_guard lock(d().mu);
    saved = ToolsSavedOf(d().file);
  }
  ::unlink((env.tools_dir + "/args").c_str());
  std::string blocked = env.home.root() + "/blocked";
  std::ofstream(blocked) << "x";
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  TunnelConfig changed = Expose("9090", "a");
  for (Status st : {StartTunnel(d(), changed), StartTunnel(d(), Expose("7070")),
                    StartSandbox(d(), "/tmp", "https://hub.example", "k", "python-safe")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), ErrorCode::kNotSaved) << st.message();
  }
  std::lock_guard lock(d().mu);
  EXPECT_EQ(ToolsSavedOf(d().file), saved);
  EXPECT_FALSE(ToolsOf(d()).sandbox);
  EXPECT_EQ(env.Args(), "") << "no child was started";
}

TEST_F(TunnelTest, StartFailures) {
  env.Tool("exit 0\n");
  ::chmod(env.tool.c_str(), 0644);
  EXPECT_EQ(StartTunnel(d(), Expose("8080")).message(),
            "der Tunnel startet nicht: Permission denied");
  // A folder as the tool is skipped, and the search looks nowhere else: whatever kolm this
  // machine has does not count.
  CliSearch search;
  search.env_bin = env.tools_dir;
  EXPECT_EQ(StartTunnel(d(), Expose("8080"), search).message(), "die KOLM-CLI wurde nicht gefunden");
}

}  // namespace
}  // namespace kolm::local
