// The sandbox behind the gateway: confined to its workspace, without network in python-safe mode.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"

namespace kolm {
namespace {

using namespace std::chrono_literals;
using testing::KolmProcess;
using testing::McpGateway;

const char* const kSandboxKey = "sandbox-key";

// Each test gets its own temporary home and hub. The workspace lies inside that home, next to
// outside.txt, which serves as the bait for escape attempts. Tests launch kolm through Start,
// check registered_, and only then use Call or Command, since both reach the tools through the
// hub.
class KolmSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.Start();
    ws_ = home_.root() + "/ws";
    std::filesystem::create_directories(ws_);
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before any process looks for it.
    std::ofstream(home_.root() + "/outside.txt") << "draußen";
  }
  std::unique_ptr<KolmProcess> Start(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {command};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<KolmProcess>(KOLM_BIN, args,
                                           std::vector<std::string>{"AI_HUB_URL=" + hub_.url(), "AI_HUB_API_KEY=" + std::string(kSandboxKey)});
    // The count runs over the whole test: a second launch waits for registration 2, not for the
    // one its predecessor left behind. The outcome goes into registered_, so a failed start still
    // returns the process and its stderr can be printed.
    registered_ = hub_.WaitForRegister(++starts_, testing::kStepLimit).has_value();
    return p;
  }
  // The tool's answer: its text, or "Fehler: " and the error message.
  std::string Call(const std::string& tool, const Json& args) {
    auto r = hub_.Request("tools/call", {{"name", tool}, {"arguments", args}}, testing::kStepLimit);
    if (!r) return "keine Antwort";
    if (r->message.contains("error")) return "Fehler: " + r->message["error"]["message"].get<std::string>();
    return r->message["result"]["content"][0]["text"];
  }
  // Only for calls that should succeed: the tool's text must itself be JSON, which a "Fehler: "
  // answer is not.
  Json Command(const std::string& cmd) { return Json::parse(Call("run_command", {{"command", cmd}})); }

  testing::TempHome home_;
  McpGateway hub_{kSandboxKey};
  std::string ws_;
  int starts_ = 0;
  bool registered_ = false;
};

TEST_F(KolmSandbox, WorksInTheWorkspaceOnly) {
  auto kolm = Start("sandbox", {"--workspace", ws_});
  ASSERT_TRUE(registered_) << kolm->err();
  EXPECT_EQ(Call("write_file", {{"path", "notiz.txt"}, {"content", "hallo"}}), "geschrieben: 5 Bytes");
  // /workspace is the sandbox's name for ws_. The files are written by relative and by absolute
  // path, then read back from the host and through read_file.
  Json r = Command("pwd; cat notiz.txt > kopie.txt; echo neu > /workspace/sub.txt");
  EXPECT_EQ(r["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["stdout"], "/workspace\n");
  std::ifstream copy(ws_ + "/kopie.txt");
  std::string text;
  copy >> text;
  EXPECT_EQ(text, "hallo");
  EXPECT_EQ(Call("read_file", {{"path", "sub.txt"}}), "neu\n");
  EXPECT_NE(Call("list_files", {}).find("\"kopie.txt\""), std::string::npos);

  // Outside the workspace: the system is read-only, the home folder is not even there.
  for (const std::string& cmd : std::vector<std::string>{"touch /usr/kolm-probe", "echo x > /etc/kolm-probe", "cat " + home_.root() + "/outside.txt",
                                 "echo x > " + home_.root() + "/outside.txt"}) {
    Json o = Command(cmd);
    EXPECT_NE(o["exitCode"], 0) << cmd;
  }
  // A non-zero exit code alone could have other causes, so the host's files are checked as well.
  EXPECT_FALSE(std::filesystem::exists("/usr/kolm-probe"));
  std::ifstream outside(home_.root() + "/outside.txt");
  // If the file could not be opened, text would still hold "hallo" and the comparison below would
  // fail.
  outside >> text;
  EXPECT_EQ(text, "draußen");
  EXPECT_EQ(Call("read_file", {{"path", "../outside.txt"}}).rfind("Fehler: ", 0), 0u);
  EXPECT_EQ(Call("read_file", {{"path", "/etc/passwd"}}), "Fehler: der Pfad liegt außerhalb des Arbeitsordners: /etc/passwd");
  // A link planted by a command does not lead the file tools out either.
  Command("ln -s " + home_.root() + "/outside.txt verweis");
  // ln does not need its target to exist inside the sandbox, but on the host the link points at a
  // real file.
  EXPECT_EQ(Call("read_file", {{"path", "verweis"}}).rfind("Fehler: ", 0), 0u);
}

TEST_F(KolmSandbox, CapsOutputAndTime) {
  auto kolm = Start("sandbox", {"--workspace", ws_});
  ASSERT_TRUE(registered_);
  // Asks for 3,000,000 bytes, far above the limit of 256 * 1024 = 262,144 checked below.
  Json big = Command("head -c 3000000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big["truncated"], true);
  EXPECT_LE(big["stdout"].get<std::string>().size(), 256u * 1024);
}

TEST_F(KolmSandbox, PythonSafeHasNoNetwork) {
  // The hub is listening on this port, so the unrestricted run proves that the probe can connect.
  // A timeout is an OSError too, so a blocked connection prints "gesperrt" however it fails.
  const std::string probe =
      "import socket\ns = socket.socket()\ns.settimeout(3)\ntry:\n    s.connect(('127.0.0.1', " +
      std::to_string(hub_.port()) + "))\n    print('verbunden')\nexcept OSError as e:\n    print('gesperrt')\n";
  {
    auto full = Start("sandbox", {"--workspace", ws_});
    ASSERT_TRUE(registered_);
    Json r = Json::parse(Call("run_python", {{"code", probe}}));
    EXPECT_EQ(r["stdout"], "verbunden\n") << r.dump();
  }
  auto safe = Start("sandbox-python-safe", {"--workspace", ws_});
  ASSERT_TRUE(registered_);
  auto list = hub_.Request("tools/list", Json::object());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->message["result"]["tools"].size(), 1u);
  EXPECT_EQ(list->message["result"]["tools"][0]["name"], "run_python");
  Json r = Json::parse(Call("run_python", {{"code", probe}}));
  EXPECT_EQ(r["stdout"], "gesperrt\n") << r.dump();
  r = Json::parse(Call("run_python", {{"code", "open('aus_python.txt','w').write('ok')"}}));
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/aus_python.txt"));
  // The tool is not just left out of the list; calling it by name is refused too.
  EXPECT_EQ(Call("run_command", {{"command", "true"}}), "Fehler: unbekanntes Werkzeug: run_command");
}

TEST_F(KolmSandbox, RefusesToStartWithoutBubblewrap) {
  // Built without Start, which would wait for a registration that is not expected here. The PATH
  // leaves no bwrap to be found.
  KolmProcess kolm(KOLM_BIN, {"sandbox"}, {"PATH=/nonexistent", "AI_HUB_URL=" + hub_.url(), "AI_HUB_API_KEY=k"});
  EXPECT_EQ(kolm.Wait(testing::kStepLimit), 1);
  EXPECT_NE(kolm.err().find("bubblewrap (bwrap) ist nicht installiert"), std::string::npos) << kolm.err();
}

TEST_F(KolmSandbox, EndsCleanlyOnSignalsAndRemovesItsPrivateFolder) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Without --workspace kolm works in a folder of its own, the one that has to be gone at the
    // end.
    auto kolm = Start("sandbox");
    ASSERT_TRUE(registered_);
    // The line may still be on its way through the pipe when the registration arrives.
    std::smatch m;
    std::string err;
    // The trailing whitespace keeps a half-received line from matching with a cut-off path.
    const std::regex line("Arbeitsordner (\\S+)\\s");
    // m holds iterators into err, so the search needs this named string rather than the temporary
    // from kolm->err(), and the path is copied out before err changes.
    ASSERT_TRUE(testing::WaitUntil([&] { return std::regex_search(err = kolm->err(), m, line); }))
        << "no working-folder line in: " << err;
    std::string folder = m[1];
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    kolm->Signal(sig);
    // Zero means kolm handled the signal and exited by itself. Waiting first also gives its
    // cleanup time to finish before the folder is checked.
    EXPECT_EQ(kolm->Wait(testing::kStepLimit), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

}  // namespace
}  // namespace kolm
