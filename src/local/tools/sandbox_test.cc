/*
 * Drives the sandbox from start to recorded end with a script standing in for the companion tool.
 * The end is recorded on another thread, so the tests poll with WaitUntil instead of checking
 * right after a stop. Snapshot and Slot each take d.mu for a single look and are called without it
 * held.
 */
#include "local/tools/sandbox.h"

#include <gtest/gtest.h>

#include "local/tools/testing/stand_in.h"

namespace kolm::local {
namespace {

using kolm::testing::ToolsHome;
using kolm::testing::WaitUntil;

class SandboxTest : public ::testing::Test {
 protected:
  StateOwner& d() { return *env.dir; }
  OrderedJson Snapshot() {
    std::lock_guard lock(d().mu);
    // Differs from the address the tests start with, which shows that hubUrl comes from this
    // argument and not from the saved settings.
    return SandboxSnapshotLocked(d(), "https://current.example");
  }
  bool StateIs(const std::string& state) {
    return WaitUntil([&] { return Snapshot()["state"] == state; });
  }
  std::shared_ptr<CommandProc> Slot() {
    std::lock_guard lock(d().mu);
    return ToolsOf(d()).sandbox;
  }

  ToolsHome env;
};

TEST_F(SandboxTest, ModesAndWorkspace) {
  // A blank workspace adds no arguments but is saved as given, and " /w " reaches the tool with
  // its blanks.
  struct Case {
    const char* mode;
    const char* workspace;
    const char* args;
    const char* saved_mode;
  } cases[] = {
      {"python-safe", "/w s", "sandbox-python-safe\n--workspace\n/w s\n", "python-safe"},
      {"full", "", "sandbox\n", "full"},
      {"", "  ", "sandbox\n", "full"},
      {"Python-Safe", " /w ", "sandbox\n--workspace\n /w \n", "Python-Safe"},
  };
  env.Tool("exit 0\n");
  for (const auto& c : cases) {
    ::unlink((env.tools_dir + "/args").c_str());
    ASSERT_TRUE(StartSandbox(d(), c.workspace, "https://hub.example", "key", c.mode).ok());
    // The argument file was removed above, so content in it comes from this run. The slot must be
    // empty too, or the next start would be refused as already running.
    ASSERT_TRUE(WaitUntil([&] { return !env.Args().empty() && !Slot(); })) << c.mode;
    EXPECT_EQ(env.Args(), env.tool + "\n" + c.args) << c.mode;
    std::lock_guard lock(d().mu);
    EXPECT_EQ(ToolsSavedOf(d().file).sandbox,
              (SandboxConfig{c.workspace, "https://hub.example", "key", c.saved_mode}));
  }
}

TEST_F(SandboxTest, RunsOnceAndStops) {
  // exec makes the sleep the child itself, so the terminate signal reaches it directly.
  env.Tool("echo 'Sandbox bereit'\nexec sleep 600\n");
  ASSERT_TRUE(StartSandbox(d(), "/w", "https://hub.example", "sandbox-key", "").ok());
  ASSERT_TRUE(WaitUntil([&] { return Snapshot()["log"] == "Sandbox bereit\n"; }));
  auto first = Slot();
  EXPECT_EQ(StartSandbox(d(), "", "https://hub.example", "k", "full").message(),
            "die Sandbox läuft bereits");
  EXPECT_EQ(Slot(), first) << "the running one is untouched";
  OrderedJson s = Snapshot();
  // The workspace is still "/w" although the refused start passed an empty one: the refusal comes
  // before the settings are saved.
  EXPECT_EQ(s, OrderedJson::parse(R"({"workspace": "/w", "hubUrl": "https://current.example",
      "mode": "full", "running": true, "state": "ok", "label": "Status in Ordnung",
      "detail": "", "log": "Sandbox bereit\n"})"));
  EXPECT_NE(env.Env().find("\nAI_HUB_API_KEY=sandbox-key\n"), std::string::npos);

  StopNamed(d(), "tunnel");  // unknown names do nothing
  EXPECT_TRUE(first->Running());
  StopNamed(d(), "sandbox");
  // The terminate signal counts as a clean stop, so the state is idle and not failed.
  ASSERT_TRUE(StateIs("idle"));
  s = Snapshot();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["label"], "Nicht gestartet");
  EXPECT_EQ(s["log"], "Sandbox bereit\n") << "what it wrote stays readable after its end";
  StopNamed(d(), "sandbox");  // nothing runs: nothing happens
}

TEST_F(SandboxTest, FailedEndsAndRestart) {
  env.Tool("echo 'kolm: der Hub hat den API-Key abgelehnt (HTTP 401)' >&2\nexit 1\n");
  ASSERT_TRUE(StartSandbox(d(), "", "https://hub.example", "k", "").ok());
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_EQ(Snapshot()["detail"], "exit status 1");
  EXPECT_EQ(Snapshot()["label"], "Status fehlgeschlagen");
  EXPECT_EQ(Snapshot()["log"], "kolm: der Hub hat den API-Key abgelehnt (HTTP 401)\n");

  env.Tool("exec sleep 600\n");
  ASSERT_TRUE(StartSandbox(d(), "", "https://hub.example", "", "").ok()) << "saved key reused";
  // Needs no polling, because StartSandbox clears the old error and log before it returns.
  EXPECT_EQ(Snapshot()["state"], "ok") << "a new start clears the old error";
  EXPECT_EQ(Snapshot()["log"], "") << "and the old output";
  auto running = Slot();
  // A late end of an older child never clears the newer one.
  auto old = StartCommand("/bin/true", {}, {});
  ASSERT_TRUE(old.ok());
  // Called directly with a child that was never in the slot; WaitProc sees the difference and
  // leaves slot, log and error alone.
  WaitProc(d(), "sandbox", *old);
  EXPECT_EQ(Slot(), running);
  running->Signal(SIGKILL);
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_EQ(Snapshot()["detail"], "signal: killed");
}

TEST_F(SandboxTest, RefusedStarts) {
  env.Tool("exec sleep 600\n");
  // Nothing has been saved yet, so the blank key has no saved one to fall back on.
  EXPECT_EQ(StartSandbox(d(), "", "https://hub.example", " ", "").message(),
            "Hub-Adresse und API-Key werden gebraucht");
  EXPECT_EQ(StartSandbox(d(), "", " ", "k", "").message(),
            "Hub-Adresse und API-Key werden gebraucht");
  ::chmod(env.tool.c_str(), 0644);
  // The search still finds the tool without its executable bit, so the failure comes from the
  // start itself and carries the system's reason. The slot was never filled, hence idle below.
  EXPECT_EQ(StartSandbox(d(), "", "https://hub.example", "k", "").message(),
            "die Sandbox startet nicht: Permission denied");
  EXPECT_EQ(Snapshot()["state"], "idle");
}

}  // namespace
}  // namespace kolm::local
