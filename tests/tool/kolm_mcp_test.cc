// kolm as an MCP server behind the hub's gateway: registering, answering, reconnecting, refusing.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "tests/support/kolm_process.h"
#include "tests/support/mcp_gateway.h"
#include "tests/support/test_hub.h"

namespace kolm {
namespace {

using namespace std::chrono_literals;
using testing::KolmProcess;
using testing::McpGateway;

// Handed to the gateway as the key to accept and to kolm as the key to send. Two tests also search
// kolm's error output or command line for this text, so it must stay a string that could not turn
// up there for another reason.
const char* const kKey = "test-key-4711";

// Adds a slash after the gateway's URL, while the shared hub test passes its URL without one, so
// both spellings of the base address get exercised. Call it once the gateway has started, as the
// tests here do.
std::vector<std::string> HubEnv(const McpGateway& g) {
  return {"AI_HUB_URL=" + g.url() + "/", "AI_HUB_API_KEY=" + std::string(kKey)};
}

std::string ToolText(const McpGateway::Post& p) {
  return p.message["result"]["content"][0]["text"];
}

TEST(KolmGateway, RegistersListsToolsAndAnswersCalls) {
  McpGateway hub(kKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"sandbox"}, HubEnv(hub));
  auto reg = hub.WaitForRegister(1, testing::kStepLimit);
  ASSERT_TRUE(reg) << kolm.err();
  EXPECT_EQ((*reg)["name"], "sandbox");
  EXPECT_EQ((*reg)["serverKey"], "sandbox");
  EXPECT_EQ((*reg)["mcp"], true);

  auto init = hub.Request("initialize", {{"protocolVersion", "2024-11-05"}});
  ASSERT_TRUE(init);
  EXPECT_EQ(init->message["result"]["serverInfo"]["name"], "sandbox");
  EXPECT_EQ(init->request_id, init->message["id"].get<std::string>());
  EXPECT_EQ(init->session_id, "session-1");
  auto list = hub.Request("tools/list", Json::object());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& t : list->message["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"run_python", "run_command", "read_file", "write_file",
                                             "list_files"}));
  auto call = hub.Request("tools/call",
                          {{"name", "run_command"}, {"arguments", {{"command", "echo hallo"}}}});
  ASSERT_TRUE(call);
  EXPECT_EQ(Json::parse(ToolText(*call))["stdout"], "hallo\n");
  kolm.Signal(SIGTERM);
  EXPECT_EQ(kolm.Wait(testing::kStepLimit), 0);
  EXPECT_EQ(kolm.err().find(kKey), std::string::npos);
}

// The shared test hub carries the gateway among its own routes; it takes its fixed tool key
// and every key its model issued.
TEST(KolmGateway, TheSharedTestHubMountsTheGateway) {
  testing::TestHub::Options options;
  options.tool_key = kKey;
  testing::TestHub hub(options);
  hub.ServeModel();
  McpGateway& gateway = hub.ServeMcpGateway();
  EXPECT_EQ(&gateway, &hub.ServeMcpGateway());
  hub.WithModel([](testing::TestHub::Model& m) {
    m.keys.push_back({"id-9", "Desktop", "", "issued-key"});
  });
  KolmProcess fixed(KOLM_BIN, {"sandbox"},
                    {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=" + std::string(kKey)});
  ASSERT_TRUE(gateway.WaitForRegister(1, testing::kStepLimit)) << fixed.err();
  KolmProcess issued(KOLM_BIN, {"sandbox"},
                     {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=issued-key"});
  ASSERT_TRUE(gateway.WaitForRegister(2, testing::kStepLimit)) << issued.err();
  auto list = gateway.Request("tools/list", Json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->message["result"]["tools"].size(), 5u);
  EXPECT_GE(hub.Count("/api/mcp"), 4u);
  KolmProcess refused(KOLM_BIN, {"sandbox"}, {"AI_HUB_URL=" + hub.url(), "AI_HUB_API_KEY=made-up"});
  EXPECT_EQ(refused.Wait(testing::kStepLimit), 2);
  fixed.Signal(SIGTERM);
  issued.Signal(SIGTERM);
  EXPECT_EQ(fixed.Wait(testing::kStepLimit), 0);
  EXPECT_EQ(issued.Wait(testing::kStepLimit), 0);
}

TEST(KolmGateway, SurvivesAHubRestart) {
  McpGateway hub(kKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"sandbox"}, HubEnv(hub));
  ASSERT_TRUE(hub.WaitForRegister(1, testing::kStepLimit));
  // kolm got its URL at launch and cannot learn a new one, so the port is noted before the stop
  // and the gateway comes back on the same one.
  int port = hub.port();
  hub.Stop();
  hub.Start(port);
  ASSERT_TRUE(hub.WaitForRegister(2, testing::kStepLimit)) << kolm.err();
  auto ping = hub.Request("ping", Json::object());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->message["result"], Json::object());
}

// The refusal is the one line on standard error: the desktop shows all of it as the reason.
TEST(KolmGateway, ARefusedKeyEndsWithStatusTwoAndOneLine) {
  testing::TempHome home;
  for (int status : {401, 403}) {
    for (std::vector<std::string> command : {std::vector<std::string>{"sandbox"},
                                             {"mcp", "kolm", "sqlite-connector", "--dbpath",
                                              home.root() + "/k.db", "--allow-write"}}) {
      McpGateway hub(kKey);
      hub.RefuseWith(status);
      hub.Start();
      std::vector<std::string> args = {"--url", hub.url(), "--api-key", kKey};
      args.insert(args.end(), command.begin(), command.end());
      KolmProcess kolm(KOLM_BIN, args);
      EXPECT_EQ(kolm.Wait(testing::kStepLimit), 2);
      EXPECT_EQ(kolm.err(),
                "kolm: der Hub hat den API-Key abgelehnt (HTTP " + std::to_string(status) + ")\n")
          << command[0];
    }
  }
}

TEST(KolmGateway, BadInputFromTheHubGetsErrorsAndServingGoesOn) {
  McpGateway hub(kKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"sandbox"}, HubEnv(hub));
  ASSERT_TRUE(hub.WaitForRegister(1, testing::kStepLimit));
  auto error_with = [&](const std::string& text) {
    return hub.WaitForPost(
        [&](const McpGateway::Post& p) {
          return p.message.is_object() && p.message.contains("error") &&
                 p.message["error"]["message"] == text;
        },
        testing::kStepLimit);
  };
  hub.SendEvent("{kein json");
  EXPECT_TRUE(error_with("die Nachricht ist kein gültiges JSON"));
  auto unknown = hub.Request("resources/list", Json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message["error"]["code"], -32000);
  EXPECT_EQ(unknown->message["error"]["message"], "Unsupported method: resources/list");
  hub.SendEvent(DumpCompact(
      Json{{"jsonrpc", "2.0"},
           {"id", "huge"},
           {"method", "tools/call"},
           {"params",
            {{"name", "write_file"},
             {"arguments", {{"path", "x"}, {"content", std::string(6 << 20, 'a')}}}}}}));
  auto huge = error_with("die Nachricht ist zu groß");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->message["id"], "huge") << "answered under the request's id";
  // A call that would run forever ends at its time limit.
  auto slow = hub.Request(
      "tools/call",
      {{"name", "run_command"}, {"arguments", {{"command", "sleep 600"}, {"timeout_seconds", 1}}}});
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->message["error"]["message"],
            "Zeitüberschreitung: der Befehl lief länger als 1 s und wurde beendet");
  auto ping = hub.Request("ping", Json::object());
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->message.contains("result"));
}

TEST(KolmGateway, SecretsLeaveTheVisibleCommandLine) {
  McpGateway hub(kKey);
  hub.Start();
  KolmProcess kolm(KOLM_BIN, {"--url", hub.url(), "--api-key", kKey, "sandbox"});
  // Registering shows that kolm is past its startup and still holds the key; reading the command
  // line sooner could catch the arguments as they were launched.
  ASSERT_TRUE(hub.WaitForRegister(1, testing::kStepLimit));
  // Linux separates the arguments in this file with NUL bytes. Reading it into a std::string keeps
  // them, so the search runs past the first argument.
  std::ifstream in("/proc/" + std::to_string(kolm.pid()) + "/cmdline");
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  EXPECT_EQ(cmdline.str().find(kKey), std::string::npos);
  // The option's name must remain. This also keeps an empty read from passing the check above.
  EXPECT_NE(cmdline.str().find("--api-key"), std::string::npos);
}

TEST(KolmCli, HelpDescribesEveryCommand) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"mcp", "--help"},
                                             {"tunnel", "--help"},
                                             {"sandbox", "--help"},
                                             {"sandbox-python-safe", "--help"}}) {
    KolmProcess kolm(KOLM_BIN, args);
    EXPECT_EQ(kolm.Wait(testing::kStepLimit), 0);
    EXPECT_NE(kolm.out().find("kolm"), std::string::npos);
    if (args[0] != "--help" && args[0] != "tunnel") {
      EXPECT_NE(kolm.out().find("Höchstens 16"), std::string::npos) << args[0];
    }
  }
  KolmProcess bad(KOLM_BIN, {"zaubern"});
  EXPECT_EQ(bad.Wait(testing::kStepLimit), 1);
  EXPECT_NE(bad.err().find("unbekannter Befehl zaubern"), std::string::npos);
}

// Global options before the command: version and help answer, a wrong one ends with the usage
// line and status 2. A command's own options keep their message and status 1.
TEST(KolmCli, GlobalOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;               // the whole standard output, when not empty
    std::vector<std::string> err;  // parts of standard error
    bool usage;                    // the usage line follows the message
  };
  std::vector<Case> cases = {
      {{"--version"}, 0, std::string("kolm ") + KOLM_VERSION + "\n", {}, false},
      {{"--bogus"}, 2, "", {"kolm: unbekannte Option --bogus\n"}, true},
      {{"--bogus", "tunnel", "expose", "80"}, 2, "", {"kolm: unbekannte Option --bogus\n"}, true},
      {{"--url"}, 2, "", {"kolm: --url braucht einen Wert\n"}, true},
      {{"--version=1"}, 2, "", {"die Option --version nimmt keinen Wert"}, true},
      {{"tunnel", "expose", "80", "--bogus"}, 1, "", {"kolm: unbekannte Option --bogus\n"}, false},
      {{"sandbox", "--bogus"}, 1, "", {"kolm: unbekannte Option --bogus\n"}, false},
      {{"mcp", "kolm", "sqlite-connector", "--bogus"},
       1,
       "",
       {"kolm: unbekannte Option --bogus\n"},
       false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    KolmProcess kolm(KOLM_BIN, c.args);
    EXPECT_EQ(kolm.Wait(testing::kStepLimit), c.status) << label << kolm.err();
    if (!c.out.empty()) {
      EXPECT_EQ(kolm.out(), c.out) << label;
    }
    for (const auto& part : c.err)
      EXPECT_NE(kolm.err().find(part), std::string::npos) << label << kolm.err();
    EXPECT_EQ(kolm.err().find("Aufruf: kolm") != std::string::npos, c.usage) << label << kolm.err();
  }
}

}  // namespace
}  // namespace kolm
