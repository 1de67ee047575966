/*
 * Starts a real server and calls the install, open and remove routes over HTTP, moving from the
 * refusals before any setup to an installed and then a removed extension. The steps build on each
 * other, since every answer reflects what the calls before it left in the temporary home.
 */
#include "local/extension/extension_routes.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "local/state/credential_store.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

TEST(ExtensionRoutes, InstallRemoveOpenAnswerWithTheSnapshot) {
  kolm::testing::TempHome home;
  // Blank text counts as no hub. The hook reads this variable by reference, so assigning it later
  // connects the running server.
  std::string endpoint = "  ";
  auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::unique_ptr<Server> server = std::move(s).value();
  server->SetHooks({.endpoint = [&] { return endpoint; }});
  RegisterExtensionRoutes(*server, [] {
    InstallerEnv env = DefaultInstallerEnv();
    env.packers = {"/usr/bin/chromium"};
    return env;
  });
  server->Serve();
  httplib::Client client("127.0.0.1", server->port());
  auto post = [&](const char* path) {
    auto r = client.Post(path, {{"X-Kolm-Token", server->token()}}, "{}", "application/json");
    EXPECT_TRUE(r);
    return std::make_pair(r ? r->status : 0, r ? Json::parse(r->body) : Json());
  };

  auto [st, body] = post("/api/extension/install");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body["error"], "Es ist noch keine Instanz verbunden.");
  // Must come before the first successful install, or there would be something to open.
  std::tie(st, body) = post("/api/extension/open");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body["error"], "Die Extension ist noch nicht installiert.");

  endpoint = "https://h.example/";
  std::tie(st, body) = post("/api/extension/install");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["extension"]["state"], "ok");
  // The status carries the address without its trailing slash.
  EXPECT_EQ(body["extension"]["endpoint"], "https://h.example");
  EXPECT_EQ(body["extension"]["browsers"], Json::array({"Chromium"}));

  std::tie(st, body) = post("/api/extension/remove");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(body["extension"]["label"], "Bereit");
  // ExtensionStatusJson writes null, not an empty array, when no browser is listed.
  EXPECT_TRUE(body["extension"]["browsers"].is_null());
  server->Stop();
}

}  // namespace
}  // namespace kolm::local
