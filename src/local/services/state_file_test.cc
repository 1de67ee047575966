/*
 * Exercises StateFile on a real file in a temporary home with an in-memory credential store. Save
 * splits the state, with secrets going to the store and the rest to connections.json, and Load
 * joins them again. Several tests load through a second StateFile or write the file by hand, so
 * that nothing can come from memory. The last two tests call the repairs of old data directly,
 * without a file.
 */
#include "local/state/state_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "local/db/saved_profiles.h"
#include "local/hub/saved_hub.h"
#include "local/tools/saved_tools.h"

namespace kolm::local {
namespace {

namespace fs = std::filesystem;

// A store that refuses every write, as a locked keyring does.
class RefusingStore : public MemoryCredentialStore {
 public:
  // Only writing is refused; lookups still work as in the base class, so Load succeeds and the
  // failure shows up in Save.
  Status Store(const std::string&, const std::string&, const std::string&) override {
    return Error("Object does not exist at path");
  }
};

class StateFileTest : public ::testing::Test {
 protected:
  std::string Path() { return home.config_dir() + "/connections.json"; }
  // Writes around StateFile, so a test can start from text that Save would not produce. The
  // directory may not exist yet in a new home.
  void WriteFile(const std::string& text) {
    fs::create_directories(home.config_dir());
    std::ofstream(Path()) << text;
  }
  std::string FileText() { return ReadWholeFile(Path())->contents; }

  kolm::testing::TempHome home;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

TEST_F(StateFileTest, MissingOrBrokenFileGivesEmptyState) {
  // Three cases: no file, JSON that is cut off, and valid JSON with a port of the wrong type. The
  // cast gives the list one element type, since a bare nullptr would not deduce to const char*.
  for (const char* text :
       {static_cast<const char*>(nullptr), "{", R"({"printers":[{"port":"1"}]})"}) {
    fs::remove_all(home.config_dir());
    if (text) WriteFile(text);
    StateFile sf(store);
    EXPECT_EQ(sf.Load(), SavedFile{}) << (text ? text : "(none)");
  }
}

TEST_F(StateFileTest, SecretsLiveInTheStoreOnly) {
  StateFile sf(store);
  SavedFile f;
  DbSavedOf(f).profiles["p1"] = {"p1", "db", "postgres", "", "", "", "s3cret", "", "", "", "", "", "", ""};
  ToolsSavedOf(f).tunnels.push_back({"t1", "", "expose", true, "80", "", "", "", "tunnel-key"});
  HubSavedOf(f).hub.endpoint = "https://h.example";
  HubSavedOf(f).hub.api_key = "hub-key";
  ASSERT_TRUE(sf.Save(f).ok());
  std::string text = FileText();
  for (const char* secret : {"s3cret", "tunnel-key", "hub-key"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // One item each for the profile password, the tunnel key and the hub key. Empty secrets, such as
  // the profile's own api_key, add none.
  EXPECT_EQ(store->size(), 3u);

  // Shares the store but starts with no state of its own, so the secrets below must have come back
  // from the store.
  StateFile again(store);
  SavedFile loaded = again.Load();
  EXPECT_EQ(DbSavedOf(loaded).profiles["p1"].password, "s3cret");
  EXPECT_EQ(ToolsSavedOf(loaded).tunnels[0].api_key, "tunnel-key");
  EXPECT_EQ(HubSavedOf(loaded).hub.api_key, "hub-key");

  // Emptying a secret removes its item.
  HubSavedOf(loaded).hub.api_key.clear();
  ASSERT_TRUE(again.Save(loaded).ok());
  // Saving the emptied hub key takes the count from three to two; the other two items stay.
  EXPECT_EQ(store->size(), 2u);
  EXPECT_FALSE(store->Lookup("hub.apiKey", "")->has_value());
}

TEST_F(StateFileTest, PlainSecretOfAnOlderFileMovesToTheStore) {
  // The password stands in the file as plain text. Load still accepts it, and the next Save moves
  // it to the store under the profile's id.
  WriteFile(R"({"profiles":{"p1":{"id":"p1","engine":"mysql","password":"old-plain"}}})");
  StateFile sf(store);
  SavedFile f = sf.Load();
  EXPECT_EQ(DbSavedOf(f).profiles["p1"].password, "old-plain");
  ASSERT_TRUE(sf.Save(f).ok());
  EXPECT_EQ(FileText().find("old-plain"), std::string::npos);
  EXPECT_EQ(store->Lookup("profile.password", "p1")->value_or(""), "old-plain");
}

TEST_F(StateFileTest, RefusedStoreNeverFallsBackToTheFile) {
  WriteFile("{}");
  StateFile sf(std::make_shared<RefusingStore>());
  SavedFile f = sf.Load();
  HubSavedOf(f).hub.api_key = "hub-key";
  EXPECT_FALSE(sf.Save(f).ok());
  // The old text is untouched: a refused secret makes Save fail without replacing the file.
  EXPECT_EQ(FileText(), "{}");
}

TEST_F(StateFileTest, UnreadableFileIsKeptAsideBeforeTheFirstWrite) {
  WriteFile("{\"profiles\": [oops");
  StateFile sf(store);
  SavedFile f = sf.Load();
  // Load gave an empty state, so this write would destroy the unreadable text if it were not kept
  // aside first.
  ASSERT_TRUE(sf.Save(f).ok());
  ASSERT_FALSE(sf.kept_aside().empty());
  EXPECT_EQ(ReadWholeFile(sf.kept_aside())->contents, "{\"profiles\": [oops");
  // rfind with position 0 matches at the start only, so this tests for a prefix.
  EXPECT_EQ(sf.kept_aside().rfind(Path() + ".unreadable-", 0), 0u);
  // Later writes just replace the file.
  ASSERT_TRUE(sf.Save(f).ok());
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(home.config_dir()))
    aside += e.path().filename().string().find(".unreadable-") != std::string::npos;
  // Still one after the second Save, so the copy is made once and not with each write.
  EXPECT_EQ(aside, 1u);
}

TEST_F(StateFileTest, WritesAreOwnerOnly) {
  StateFile sf(store);
  ASSERT_TRUE(sf.Save(SavedFile{}).ok());
  EXPECT_EQ(testing::FileMode(Path()), 0600);
  EXPECT_EQ(testing::FileMode(home.config_dir()), 0700);
  // Also shows that Save leaves no temporary file behind in the directory.
  for (const auto& e : fs::directory_iterator(home.config_dir()))
    EXPECT_EQ(e.path().filename(), "connections.json");
}

// An entry without an id takes engine and name from its key, here "postgres", and gets a new id of
// 16 hex digits. An entry with an id keeps it and moves to that key, so "x" becomes "keep-id"
// while its empty engine stays empty.
TEST(NormalizeProfilesTest, RepairsOldEngineKeyedProfiles) {
  std::map<std::string, Profile> in;
  in["postgres"].host = "db.local";
  in["x"] = {"keep-id", "", "", "", "", "", "", "", "", "", "", "", "", ""};
  auto out = NormalizeProfiles(in);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out.count("keep-id"));
  EXPECT_EQ(out["keep-id"].engine, "");
  for (const auto& [key, p] : out) {
    EXPECT_EQ(key, p.id);
    if (p.host == "db.local") {
      EXPECT_EQ(p.engine, "postgres");
      EXPECT_EQ(p.name, "postgres");
      EXPECT_EQ(p.id.size(), 16u);
      EXPECT_EQ(p.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

// Repair turns the single old tunnel into a list entry: "  8080 " is trimmed to "8080", the mode
// "connect" becomes "expose", and the name is built from the port.
TEST(NormalizeTunnelsTest, LegacyTunnelRule) {
  SavedFile f;
  ToolsSavedOf(f).tunnel.port = "  8080 ";
  ToolsSavedOf(f).tunnel.mode = "connect";
  ToolsSavedOf(f).Repair();
  ASSERT_EQ(ToolsSavedOf(f).tunnels.size(), 1u);
  EXPECT_EQ(ToolsSavedOf(f).tunnels[0].port, "8080");
  EXPECT_EQ(ToolsSavedOf(f).tunnels[0].mode, "expose");
  EXPECT_TRUE(ToolsSavedOf(f).tunnels[0].is_public);
  EXPECT_EQ(ToolsSavedOf(f).tunnels[0].id.size(), 16u);
  EXPECT_EQ(ToolsSavedOf(f).tunnels[0].name, "Tunnel 8080");
  EXPECT_EQ(ToolsSavedOf(f).tunnel.port, "  8080 ") << "the legacy member stays as read";

  SavedFile blank;
  // Trimmed, this port is empty, so no list entry is made.
  ToolsSavedOf(blank).tunnel.port = "  ";
  ToolsSavedOf(blank).Repair();
  EXPECT_TRUE(ToolsSavedOf(blank).tunnels.empty());
}

}  // namespace
}  // namespace kolm::local
