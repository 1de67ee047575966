/*
 * Runs the routes and start-up steps on a real Server whose hooks point at a TestHub. The endpoint
 * hook returns its address with extra blanks and a slash, so the tests can tell where it is
 * normalised and where it is passed on untouched. Cookie and asked host are shared with the
 * pruning thread and guarded by mu_.
 */
#include "local/hub/hub_routes.h"

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "local/hub/hub_key.h"
#include "local/hub/session.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using kolm::testing::TestHub;

class HubRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.ServeModel();
    hub_.WithModel([](TestHub::Model& m) {
      // The second space has no name, so the snapshot must show its id in that place.
      m.spaces = {{{"id", "s1"}, {"name", "Team"}}, {{"id", "s2"}}};
    });
    auto s = Server::Start(nullptr, nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    Server::Hooks hooks;
    hooks.endpoint = [this] { return " " + endpoint_ + "/ "; };
    // Called from the pruning thread too.
    hooks.cookies = [this](const std::string& host) {
      std::lock_guard<std::mutex> lock(mu_);
      asked_host_ = host;
      return cookie_;
    };
    server_->SetHooks(std::move(hooks));
    RegisterHubRoutes(*server_, HubDeps{[this](const std::vector<SpaceOption>& list) {
      matched_ = list.size();
    }});
  }
  // A pruning run calls the cookie hook, which uses members of this fixture, so it must end before
  // they do.
  void TearDown() override { WaitForPruning(); }

  void SetCookie(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    cookie_ = std::move(c);
  }
  ApiResponse Spaces() {
    return server_->Dispatch({"POST", "/api/spaces", ""}, server_->token(), true);
  }

  kolm::testing::TempHome home_;
  TestHub hub_;
  std::unique_ptr<Server> server_;
  // Initialised from hub_, which therefore has to be declared above it.
  std::string endpoint_ = hub_.url();
  std::mutex mu_;
  std::string cookie_ = "sid=1";  // guarded by mu_ once pruning may run
  std::string asked_host_;
  size_t matched_ = 0;
};

TEST_F(HubRoutesTest, SpacesRouteStoresAndShows) {
  EXPECT_EQ(CurrentEndpoint(*server_), hub_.url());
  ApiResponse r = Spaces();
  ASSERT_EQ(r.status, 200) << r.body;
  Json snap = Json::parse(r.body);
  EXPECT_EQ(snap["spaces"], Json::parse(R"([{"id":"s1","name":"Team"},{"id":"s2","name":"s2"}])"));
  EXPECT_EQ(matched_, 2u);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(asked_host_, "127.0.0.1");
  }
  EXPECT_EQ(hub_.RequestsTo("/api/trpc/space.mySpaces")[0].input, R"({"json":null})");

  // A failing fetch answers 400 and keeps the list.
  hub_.WithModel([](TestHub::Model& m) { m.spaces.clear(); });
  // The refetch now finds no spaces; matching and storing are both skipped.
  r = Spaces();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            R"(keine Spaces geladen (200): {"result":{"data":{"json":[]}}})");
  r = server_->Dispatch({"GET", "/api/state", ""}, server_->token(), true);
  EXPECT_EQ(Json::parse(r.body)["spaces"].size(), 2u);

  // An empty cookie counts as not signed in.
  SetCookie("");
  EXPECT_EQ(Json::parse(Spaces().body)["error"], "Bitte zuerst in KOLM AI anmelden.");
}

TEST_F(HubRoutesTest, StartupPrunesAndFetches) {
  hub_.WithModel([](TestHub::Model& m) {
    // The saved record below has no key id, so the later date "2" decides: "b" is kept and its id
    // recorded.
    m.keys = {{"a", "KOLM AI Desktop", "1", ""}, {"b", "KOLM AI Desktop", "2", ""}};
  });
  {
    std::lock_guard lock(server_->state_owner().mu);
    HubSavedOf(server_->state_owner().file).hub = {hub_.url(), "k", "space-1", "", ""};
  }
  server_->RunStartup();
  WaitForPruning();
  EXPECT_EQ(hub_.ModelCopy().keys.size(), 1u);
  std::lock_guard lock(server_->state_owner().mu);
  EXPECT_EQ(HubSavedOf(server_->state_owner().file).hub.key_id, "b");
  ASSERT_TRUE(HubOf(server_->state_owner()).spaces.has_value());
  EXPECT_EQ(HubOf(server_->state_owner()).spaces->size(), 2u);
}

TEST_F(HubRoutesTest, ApplyHubTakesTheHookUnchanged) {
  // The placeholder shows whether a failed call writes to its output.
  std::string url = "old", key = "old";
  SetCookie("");
  EXPECT_EQ(ApplyHub(*server_, &url, &key).message(), "Bitte zuerst in KOLM AI anmelden.");
  EXPECT_EQ(url, "old");
  SetCookie("sid=1");
  ASSERT_TRUE(ApplyHub(*server_, &url, &key).ok());
  // The hook's text comes through with its blanks and slash, although the key was looked up under
  // the trimmed address.
  EXPECT_EQ(url, " " + hub_.url() + "/ ");
  EXPECT_EQ(key, "key-1");
}

}  // namespace
}  // namespace kolm::local
