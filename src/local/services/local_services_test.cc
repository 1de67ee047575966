/*
 * Starts the whole set of local services in an empty temporary home and asks for the state once,
 * through the same dispatch a request takes. The answer shows whether the subsystems registered
 * their snapshot parts and whether the slots put them in order. A new snapshot member has to be
 * added to the expected list at its place.
 */
#include "local/services/local_services.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "pages/pages.h"

namespace kolm::local {
namespace {

// Every subsystem's part in its place: the members of a fresh install in their order.
TEST(LocalServicesTest, SnapshotOfAFreshInstall) {
  // Declared before the server, so it is destroyed after it and the directory outlives its user.
  kolm::testing::TempHome home;
  auto started =
      StartLocalServices(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(started.ok()) << started.error().message();
  Server& server = *started.value();
  ApiResponse r = server.Dispatch({"GET", "/api/state", ""}, server.token(), true);
  ASSERT_EQ(r.status, 200);
  // Parsed as OrderedJson because the next check compares the members in the order of the text,
  // which a sorting JSON type would lose.
  OrderedJson got = OrderedJson::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "endpoint", "tunnels", "sandbox",
                                            "printers", "printJobs", "folders", "launchAtLogin",
                                            "notify", "webMenus", "shell", "launchNote",
                                            "extension", "spaces", "shortcut"}));
  EXPECT_EQ(got["profiles"], OrderedJson::object());
  EXPECT_EQ(got["tunnels"], OrderedJson::array());
  EXPECT_EQ(got["printers"], OrderedJson::array());
  EXPECT_EQ(got["printJobs"], OrderedJson::array());
  EXPECT_EQ(got["folders"], OrderedJson::array());
  EXPECT_TRUE(got["spaces"].is_null());
  EXPECT_EQ(got["extension"]["state"], "idle");
  EXPECT_EQ(got["extension"]["label"], "Nicht installiert");
  EXPECT_TRUE(got["extension"]["browsers"].is_null());
  EXPECT_EQ(got["shortcut"]["label"], "Umschalt+Strg+J");
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() + "/connections.json"))
      << "reading the state writes nothing";
}

}  // namespace
}  // namespace kolm::local
