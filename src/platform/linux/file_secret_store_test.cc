#include "platform/linux/file_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/file_text.h"
#include "base/testing/temp_home.h"
#include "platform/linux/secret_store.h"

namespace kolm::platform {
namespace {

using testing::FileMode;

std::string Found(local::CredentialStore& store, const std::string& kind, const std::string& id) {
  auto got = store.Lookup(kind, id);
  if (!got.ok()) return "<error " + got.error().message() + ">";
  return got->value_or("<none>");
}

TEST(FileSecretStore, KeepsSecretsForTheNextRunOnlyForTheUser) {
  testing::TempHome home;
  ::umask(022);
  auto path = SecretFilePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home.state_dir() + "/secrets.json");
  // A relative XDG_STATE_HOME is ignored, as the other XDG folders are.
  setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(SecretFilePath().value(), *path);
  setenv("XDG_STATE_HOME", (home.root() + "/state").c_str(), 1);
  EXPECT_EQ(SecretFilePath().value(), home.root() + "/state/Kolm/secrets.json");
  unsetenv("XDG_STATE_HOME");

  FileCredentialStore store(*path);
  EXPECT_TRUE(store.Clear("hub", "x").ok()) << "clearing before anything was stored";
  EXPECT_EQ(FileMode(*path), -1) << "clearing creates no file";
  ASSERT_TRUE(store.Store("hub", "https://kolm.example", "key-1").ok());
  ASSERT_TRUE(store.Store("db", "kunden", "pass wört").ok());
  EXPECT_EQ(FileMode(*path), 0600);
  EXPECT_EQ(FileMode(home.state_dir()), 0700);

  FileCredentialStore next_run(*path);
  EXPECT_EQ(Found(next_run, "hub", "https://kolm.example"), "key-1");
  EXPECT_EQ(Found(next_run, "db", "kunden"), "pass wört");
  EXPECT_EQ(Found(next_run, "db", "https://kolm.example"), "<none>") << "kinds are apart";
  ASSERT_TRUE(next_run.Clear("db", "kunden").ok());
  EXPECT_EQ(Found(store, "db", "kunden"), "<none>");
  EXPECT_EQ(testing::FileText(*path).find("kunden"), std::string::npos);

  // A folder someone opened up is narrowed again by the next store.
  ::chmod(home.state_dir().c_str(), 0755);
  ASSERT_TRUE(store.Store("db", "b", "x").ok());
  EXPECT_EQ(FileMode(home.state_dir()), 0700);
}

TEST(FileSecretStore, AFileThatIsNotOursIsAnErrorAndKeptAsideByTheNextStore) {
  testing::TempHome home;
  std::string path = home.state_dir() + "/secrets.json";
  std::filesystem::create_directories(home.state_dir());
  for (const char* bad : {"not json", "[]", R"({"hub": "flat"})", R"({"hub": {"a": 1}})"}) {
    SCOPED_TRACE(bad);
    std::ofstream(path) << bad;
    FileCredentialStore store(path);
    EXPECT_EQ(Found(store, "hub", "a"), "<error die Geheimnisdatei " + path + " ist unlesbar>");
    EXPECT_FALSE(store.Clear("hub", "a").ok());
    ASSERT_TRUE(store.Store("hub", "a", "neu").ok());
    EXPECT_EQ(Found(store, "hub", "a"), "neu");
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.state_dir())) {
      if (e.path().filename().string().rfind("secrets.json.unreadable-", 0) == 0) {
        EXPECT_EQ(testing::FileText(e.path()), bad);
        std::filesystem::remove(e.path());
        ++aside;
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

// A Secret Service stand-in that takes secrets until it is told to refuse.
class FakeService : public local::MemoryCredentialStore {
 public:
  bool refuse = false;
  Status Store(const std::string& kind, const std::string& id, const std::string& secret) override {
    if (refuse) return Error("Schlüsselbund: Object does not exist");
    return MemoryCredentialStore::Store(kind, id, secret);
  }
};

TEST(LayeredSecretStore, SecretsGoWhereTheyCanAndAreFoundThere) {
  testing::TempHome home;
  const std::string file = home.state_dir() + "/secrets.json";
  auto service = std::make_shared<FakeService>();

  // The service takes it: no file at all.
  auto store = LayeredSecretStore(service, file);
  ASSERT_TRUE(store->Store("hub", "a", "im Dienst").ok());
  EXPECT_EQ(Found(*service, "hub", "a"), "im Dienst");
  EXPECT_EQ(FileMode(file), -1);

  // It refuses: the file takes this one and every later one.
  service->refuse = true;
  ASSERT_TRUE(store->Store("hub", "b", "in der Datei").ok());
  service->refuse = false;
  ASSERT_TRUE(store->Store("hub", "c", "auch in der Datei").ok());
  EXPECT_EQ(Found(*service, "hub", "c"), "<none>");
  EXPECT_EQ(FileMode(file), 0600);

  // The next run, with a service that takes secrets again, finds both layers and moves a
  // stored-again secret out of the file.
  auto next = LayeredSecretStore(service, file);
  EXPECT_EQ(Found(*next, "hub", "a"), "im Dienst");
  EXPECT_EQ(Found(*next, "hub", "b"), "in der Datei");
  ASSERT_TRUE(next->Store("hub", "b", "neu").ok());
  EXPECT_EQ(Found(*service, "hub", "b"), "neu");
  EXPECT_EQ(testing::FileText(file).find("\"b\""), std::string::npos);
  ASSERT_TRUE(next->Clear("hub", "c").ok());
  EXPECT_EQ(Found(*next, "hub", "c"), "<none>");

  // No service, and a file that cannot be written (its folder is a file): memory, for the run.
  std::filesystem::create_directories(home.root() + "/blocked");
  std::ofstream(home.root() + "/blocked/Kolm") << "";
  auto memory = LayeredSecretStore(nullptr, home.root() + "/blocked/Kolm/secrets.json");
  ASSERT_TRUE(memory->Store("db", "x", "nur im Speicher").ok());
  EXPECT_EQ(Found(*memory, "db", "x"), "nur im Speicher");
  ASSERT_TRUE(memory->Clear("db", "x").ok());
  EXPECT_EQ(Found(*memory, "db", "x"), "<none>");
}

}  // namespace
}  // namespace kolm::platform
