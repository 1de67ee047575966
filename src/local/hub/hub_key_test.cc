/*
 * Runs the key functions against a local TestHub, with a temporary home and credentials kept in
 * memory. The HubKey tests cover creation, reuse, concurrent callers, error texts and a failed
 * write; they set the pruned flag beforehand, so no background requests disturb their counts. The
 * PruneTest cases leave the flag clear and call WaitForPruning before they look at the hub's keys
 * or the saved record.
 */
#include "local/hub/hub_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_home.h"
#include "base/text.h"
#include "local/hub/hub_json.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using kolm::testing::ProcedureAnswer;
using kolm::testing::Shape;
using kolm::testing::TestHub;

class HubKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.ServeModel();
    dir_ = std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
  }
  // A pruning run holds a reference to the StateOwner and talks to the hub, so it must end before
  // the fixture's members are destroyed.
  void TearDown() override { WaitForPruning(); }

  // A fixed cookie lets the tests compare the header exactly and search error texts for its value.
  static std::string Cookie(const std::string&) { return "sid=s3cr3t"; }
  StateOwner::CookieHook cookies_ = Cookie;
  kolm::testing::TempHome home_;
  TestHub hub_;
  std::unique_ptr<StateOwner> dir_;
};

TEST_F(HubKeyTest, CreatesSavesAndReuses) {
  // Both answer shapes must lead to the same saved record: fields under result.data.json and
  // fields directly under result.data.
  for (Shape shape : {Shape::kJson, Shape::kPlain}) {
    SCOPED_TRACE(shape == Shape::kJson ? "json" : "plain");
    hub_.WithModel([&](TestHub::Model& m) { m.shape = shape; });
    {
      std::lock_guard lock(dir_->mu);
      // Without this the second round would find the first round's key and create none.
      HubSavedOf(dir_->file).hub = {};
      HubOf(*dir_).pruned = true;  // pruning has its own test
    }
    // The hub counts requests across both rounds, so each round compares with its own start.
    size_t before = hub_.Count("/api/trpc/space.api.createApiKey");
    // The blanks and the "/" must be trimmed, as the saved endpoint is compared with the bare URL
    // below.
    auto key = HubKey(*dir_, " " + hub_.url() + "/ ", cookies_);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(hub_.Count("/api/trpc/space.api.createApiKey"), before + 1);
    HubAuth saved;
    {
      std::lock_guard lock(dir_->mu);
      saved = HubSavedOf(dir_->file).hub;
    }
    EXPECT_EQ(saved.endpoint, hub_.url());
    EXPECT_EQ(saved.api_key, key.value());
    EXPECT_EQ(saved.space_id, "space-1");
    EXPECT_EQ(saved.user_id, "user-1");
    EXPECT_FALSE(saved.key_id.empty());
    // Case and a trailing "/" aside, the same instance reuses the key without the hub.
    size_t calls = hub_.Requests().size();
    std::string upper = ToUpperAscii(hub_.url()) + "/";
    auto again = HubKey(*dir_, upper, cookies_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), key.value());
    // Counts requests to every path, so a lookup through me.get would show up too.
    EXPECT_EQ(hub_.Requests().size(), calls);
  }
  auto creates = hub_.RequestsTo("/api/trpc/space.api.createApiKey");
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(creates[0].body, R"({"name":"KOLM AI Desktop","spaceId":"space-1"})");
  EXPECT_EQ(creates[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(creates[0].Header("Cookie"), "sid=s3cr3t");
  auto me = hub_.RequestsTo("/api/trpc/me.get");
  ASSERT_FALSE(me.empty());
  // The query is the percent-encoded form of {"json":null}.
  EXPECT_EQ(me[0].target, "/api/trpc/me.get?input=%7B%22json%22%3Anull%7D");
}

TEST_F(HubKeyTest, ConcurrentCallersCreateOneKey) {
  {
    std::lock_guard lock(dir_->mu);
    HubOf(*dir_).pruned = true;
  }
  // The delay keeps the first creation open long enough for the other callers to arrive and wait.
  // Each of them must then take the saved key at the second lookup in HubKey.
  hub_.On(
      "POST", "/api/trpc/space.api.createApiKey",
      TestHub::Slow(std::chrono::milliseconds(100), [](const auto&, httplib::Response& res) {
        res.set_content(ProcedureAnswer({{"key", "only-key"}, {"id", "k1"}}), "application/json");
      }));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> keys(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      auto k = HubKey(*dir_, hub_.url(), cookies_);
      // A failure stores its message instead of a key, so the comparison below shows what went
      // wrong.
      keys[i] = k.ok() ? k.value() : k.error().message();
    });
  for (auto& t : callers) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, "only-key");
  EXPECT_EQ(hub_.Count("/api/trpc/space.api.createApiKey"), 1u);
}

// The steps share one StateOwner. None of the failures saves a key, so each call with a usable
// address begins again with the session, and answers set on the hub stay in force for later steps.
TEST_F(HubKeyTest, Failures) {
  {
    std::lock_guard lock(dir_->mu);
    HubOf(*dir_).pruned = true;
  }
  // Only blanks and a "/": nothing is left after trimming, so the call ends before any request.
  EXPECT_EQ(HubKey(*dir_, " / ", cookies_).error().message(),
            "Es ist noch keine Instanz verbunden.");
  // Without a cookie hook there is no session, and the sign-in message comes back unchanged.
  EXPECT_EQ(HubKey(*dir_, hub_.url(), nullptr).error().message(),
            "Bitte zuerst in KOLM AI anmelden.");
  EXPECT_EQ(
      HubKey(*dir_, "http://127.0.0.1:" + std::to_string(kolm::testing::ClosedPort()), cookies_)
          .error()
          .message(),
      "Die Instanz ist nicht erreichbar.");

  // The body has no space id, so the error carries the status rather than the hub's "nope".
  hub_.Answer("GET", "/api/trpc/me.get", 401, R"({"error":{"message":"nope"}})");
  EXPECT_EQ(HubKey(*dir_, hub_.url(), cookies_).error().message(),
            "die Anmeldung wurde nicht erkannt (401)");
  // The personal space may come as personalSpaceId.
  hub_.Procedure("GET", "/api/trpc/me.get", {{"personalSpaceId", "ps"}}, Shape::kPlain);
  hub_.Answer("POST", "/api/trpc/space.api.createApiKey", 403,
              kolm::testing::ProcedureError("keine Rechte"));
  EXPECT_EQ(HubKey(*dir_, hub_.url(), cookies_).error().message(),
            "der API-Token konnte nicht erzeugt werden (403): keine Rechte");
  EXPECT_EQ(hub_.RequestsTo("/api/trpc/space.api.createApiKey").back().body,
            R"({"name":"KOLM AI Desktop","spaceId":"ps"})");
  // Not JSON, so the raw body is quoted: trimmed first, then cut from 300 to 240 characters.
  hub_.Answer("POST", "/api/trpc/space.api.createApiKey", 500, "  " + std::string(300, 'z') + "\n");
  EXPECT_EQ(HubKey(*dir_, hub_.url(), cookies_).error().message(),
            "der API-Token konnte nicht erzeugt werden (500): " + std::string(240, 'z'));
  // The error quotes the hub's answer but must not contain the session cookie's value.
  for (const char* text : {"s3cr3t"}) {
    EXPECT_EQ(HubKey(*dir_, hub_.url(), cookies_).error().message().find(text), std::string::npos);
  }
  std::lock_guard lock(dir_->mu);
  // After all these failures no half-made record may remain.
  EXPECT_TRUE(HubSavedOf(dir_->file).hub.api_key.empty());
}

TEST_F(HubKeyTest, FailedWriteKeepsTheNewKeyInMemory) {
  {
    std::lock_guard lock(dir_->mu);
    HubOf(*dir_).pruned = true;
  }
  // A file where the folder belongs makes every write fail.
  std::filesystem::create_directories(home_.root() + "/config");
  std::filesystem::remove_all(home_.config_dir());
  // The temporary stream closes at the end of the statement, so the file is in place before HubKey
  // tries to save.
  std::ofstream(home_.config_dir()) << "not a folder";
  // The hub creates the key, but the caller gets kNotSaved instead of it.
  auto key = HubKey(*dir_, hub_.url(), cookies_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().code(), ErrorCode::kNotSaved) << key.error().message();
  // The record stays in memory and serves the next call without the hub.
  size_t creates = hub_.Count("/api/trpc/space.api.createApiKey");
  auto again = HubKey(*dir_, hub_.url(), cookies_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), "key-1");
  EXPECT_EQ(hub_.Count("/api/trpc/space.api.createApiKey"), creates);
}

// Six entries go in and three come out. The longer and the lower-case names are dropped despite
// dates that would sort first, as is the bare string. The row with the numeric id stays, with
// empty id and date, and so leads the list.
TEST(DesktopKeyRows, NameExactAndSortedByCreation) {
  auto rows = DesktopKeyRows(ProcedureAnswer(Json::array({
      {{"id", "b"}, {"name", "KOLM AI Desktop"}, {"createdAt", "2026-02"}},
      {{"id", "a"}, {"name", "KOLM AI Desktop"}, {"createdAt", "2026-01"}},
      {{"id", "u"}, {"name", "KOLM AI Desktop (alt)"}, {"createdAt", "2026-00"}},
      {{"id", "l"}, {"name", "kolm ai desktop"}, {"createdAt", "2026-00"}},
      {{"id", 5}, {"name", "KOLM AI Desktop"}},
      "not a row",
  })));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "");
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[2].id, "b");
}

class PruneTest : public HubKeyTest {
 protected:
  // Three keys carry the exact desktop name. "mine" and "k-prefix" are newer than all of them, so
  // they show that neither a late date nor a shared prefix makes a key count.
  void AddKeys() {
    hub_.WithModel([](TestHub::Model& m) {
      m.keys = {{"k-old", "KOLM AI Desktop", "2026-01-01", ""},
                {"k-saved", "KOLM AI Desktop", "2026-01-02", ""},
                {"k-new", "KOLM AI Desktop", "2026-01-03", ""},
                {"mine", "My own key", "2026-01-04", ""},
                {"k-prefix", "KOLM AI Desktop 2", "2026-01-05", ""}};
    });
  }
  std::vector<std::string> Left() {
    std::vector<std::string> ids;
    for (const auto& k : hub_.ModelCopy().keys) ids.push_back(k.id);
    return ids;
  }
};

TEST_F(PruneTest, KeepsTheSavedKey) {
  AddKeys();
  {
    std::lock_guard lock(dir_->mu);
    // The saved id names the middle key, so the newer "k-new" has to go as well.
    HubSavedOf(dir_->file).hub = {hub_.url(), "saved-key", "space-1", "user-1", "k-saved"};
  }
  auto key = HubKey(*dir_, hub_.url(), cookies_);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value(), "saved-key");
  WaitForPruning();
  EXPECT_EQ(Left(), (std::vector<std::string>{"k-saved", "mine", "k-prefix"}));
  auto deletes = hub_.RequestsTo("/api/trpc/space.api.deleteApiKey");
  ASSERT_EQ(deletes.size(), 2u);
  // Deletions follow the sorted order, so the oldest key goes first.
  EXPECT_EQ(deletes[0].body, R"({"id":"k-old"})");
  EXPECT_EQ(hub_.RequestsTo("/api/trpc/space.api.getApiKeys")[0].input, R"({"spaceId":"space-1"})");
  // Once per run: a second call does not prune again.
  (void)HubKey(*dir_, hub_.url(), cookies_);
  WaitForPruning();
  EXPECT_EQ(hub_.Count("/api/trpc/space.api.getApiKeys"), 1u);
}

// No key id is saved, so the run must choose one itself: "k-new", the latest with the exact name.
// It then writes that id into the record, which still belongs to the same hub.
TEST_F(PruneTest, KeepsTheLatestAndRecordsItsId) {
  AddKeys();
  hub_.WithModel([](TestHub::Model& m) {
    m.keys_input_wrapped = true;  // rows come only for the second input form
    m.shape = Shape::kPlain;
  });
  {
    std::lock_guard lock(dir_->mu);
    HubSavedOf(dir_->file).hub = {hub_.url(), "saved-key", "space-1", "user-1", ""};
  }
  PruneDesktopKeysOnce(*dir_, hub_.url(), cookies_);
  WaitForPruning();
  EXPECT_EQ(Left(), (std::vector<std::string>{"k-new", "mine", "k-prefix"}));
  auto lists = hub_.RequestsTo("/api/trpc/space.api.getApiKeys");
  // The plain form brought no rows, so the wrapped one followed.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].input, R"({"json":{"spaceId":"space-1"}})");
  std::lock_guard lock(dir_->mu);
  EXPECT_EQ(HubSavedOf(dir_->file).hub.key_id, "k-new");
  EXPECT_TRUE(HubOf(*dir_).pruned);
}

TEST_F(PruneTest, FailureIsRetriedLater) {
  // The cookie is read before the space is checked, so this call needs a working hook to reach the
  // message.
  EXPECT_EQ(PruneDesktopKeys(hub_.url(), cookies_, " ", "").error().message(),
            "Der Space für den API-Token fehlt.");
  // This hub has no keys: both input forms come back without rows, which is a success with nothing
  // kept.
  auto none = PruneDesktopKeys(hub_.url(), cookies_, "space-1", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");
  PruneDesktopKeysOnce(*dir_, hub_.url(), cookies_);  // no space saved: fails
  WaitForPruning();
  std::lock_guard lock(dir_->mu);
  // The failed run must clear the flag, or no later HubKey call would start another.
  EXPECT_FALSE(HubOf(*dir_).pruned);
}

}  // namespace
}  // namespace kolm::local
