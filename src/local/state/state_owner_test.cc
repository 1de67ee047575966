#include "local/state/state_owner.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/temp_home.h"

namespace kolm::local {
namespace {

class StateOwnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  testing::TempHome home;
};

// Defaults must come from memory alone: loading and repairing an absent file may not even create
// the config folder.
TEST_F(StateOwnerTest, FreshConstructionWritesNothing) {
  StateOwner d(nullptr, store);
  EXPECT_EQ(d.GetShortcut().Label(), "Umschalt+Strg+J");
  EXPECT_TRUE(d.file.LaunchOn() && d.file.NotifyOn() && d.file.WebMenusOn());
  EXPECT_FALSE(std::filesystem::exists(home.config_dir()));
}

TEST_F(StateOwnerTest, ShortcutRules) {
  std::atomic<int> changes{0};
  StateOwner d([&] { ++changes; }, store);
  // The second flag is Shift; each of the other three satisfies the rule without help.
  struct Case {
    Shortcut s;
    bool ok;
  } cases[] = {
      {{"k", false, true, false, false}, false},  // Shift alone
      {{"", true, false, false, false}, false},
      {{"k", false, true, false, true}, true},
      {{"K ", false, false, true, false}, true},  // stored as given
  };
  int want_changes = 0;
  for (const auto& c : cases) {
    Status st = d.SetShortcut(c.s);
    EXPECT_EQ(st.ok(), c.ok) << c.s.key;
    // A refused shortcut returns before the lock is taken, so neither the hook count nor the file
    // may move.
    if (!c.ok) {
      EXPECT_EQ(st.message(), "der Kurzbefehl braucht eine Zusatztaste");
      continue;
    }
    ++want_changes;
    EXPECT_EQ(d.GetShortcut(), c.s);
  }
  EXPECT_EQ(changes, want_changes);
  // The last accepted case is on disk with its trailing space, so nothing trims the key on the
  // way.
  StateOwner reloaded(nullptr, store);
  EXPECT_EQ(reloaded.GetShortcut().key, "K ");
}

TEST_F(StateOwnerTest, FailedWriteUndoesTheShortcutWithoutChangeHook) {
  // A file where the folder belongs makes every write fail.
  std::filesystem::create_directories(home.root() + "/config");
  std::ofstream(home.config_dir()) << "not a folder";
  int changes = 0;
  StateOwner d([&] { ++changes; }, store);
  Shortcut before = d.GetShortcut();
  Status st = d.SetShortcut(Shortcut{"k", true, false, false, false});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrorCode::kNotSaved);
  EXPECT_EQ(st.message().rfind("Die Einstellung konnte nicht gespeichert werden: ", 0), 0u)
      << st.message();
  EXPECT_EQ(d.GetShortcut(), before);
  EXPECT_EQ(changes, 0);
}

TEST_F(StateOwnerTest, AnnounceFollowsTheNotificationChoice) {
  StateOwner d(nullptr, store);
  std::vector<std::string> posted;
  d.SetNotifyHook(
      [&](const std::string& t, const std::string& b) { posted.push_back(t + "|" + b); });
  d.Announce("Druck", "a.pdf");
  d.Announce("", "no title");
  {
    // Announce reads the choice under a shared hold, so the change needs the exclusive one.
    std::lock_guard lock(d.mu);
    d.file.notify_chosen = true;  // switched off by the user
  }
  d.Announce("Ablage", "b.pdf");
  EXPECT_EQ(posted, (std::vector<std::string>{"Druck|a.pdf"}));
}

TEST_F(StateOwnerTest, AnnounceHookMayCallBack) {
  StateOwner d(nullptr, store);
  bool inside = false;
  d.SetNotifyHook([&](const std::string&, const std::string&) {
    // Without this flag the test would also pass if the hook never ran.
    inside = true;
    d.GetShortcut();  // would deadlock if the lock were still held
  });
  d.Announce("Druck", "x");
  EXPECT_TRUE(inside);
}

TEST_F(StateOwnerTest, ConcurrentShortcutChangesEachWriteAWholeFile) {
  StateOwner d(nullptr, store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(
            d.SetShortcut({std::string(1, static_cast<char>('a' + i)), true, false, false, false})
                .ok());
    });
  for (auto& t : threads) t.join();
  // The last file queued is the last change made, whichever thread made it, so memory and disk
  // must agree after 160 saves.
  StateOwner reloaded(nullptr, store);
  EXPECT_EQ(reloaded.GetShortcut(), d.GetShortcut());
}

// Writers queue under the lock and wait for the disk after it, so most share a write; each one's
// success must still mean the file on disk holds its change.
TEST_F(StateOwnerTest, EveryWriterThatIsToldSavedFindsItsChangeOnDisk) {
  StateOwner d(nullptr, store);
  int counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        int mine;
        StateOwner::SaveTicket ticket;
        {
          std::lock_guard lock(d.mu);
          mine = ++counter;
          d.file.shortcut = {std::to_string(mine), true, false, false, false};
          ticket = d.QueueSaveLocked();
        }
        if (!d.AwaitSave(std::move(ticket)).ok()) {
          ++failures;
          continue;
        }
        auto read = ReadWholeFile(home.config_dir() + "/connections.json");
        Json saved = Json::parse(read.ok() ? read->contents : "", nullptr, false);
        // Later changes may have been written since; never an earlier state than this one.
        if (saved.is_discarded() || std::stoi(saved["shortcut"]["key"].get<std::string>()) < mine)
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  StateOwner reloaded(nullptr, store);
  EXPECT_EQ(reloaded.GetShortcut().key, "320");
}

TEST_F(StateOwnerTest, AFailedSharedWriteFailsEveryWriterItCarried) {
  StateOwner d(nullptr, store);
  Shortcut before = d.GetShortcut();
  Shortcut s{"k", true, false, false, false};
  // Broken after the start, so that the changes are queued and only the write fails.
  std::filesystem::create_directories(home.root() + "/config");
  std::ofstream(home.config_dir()) << "not a folder";
  Status alone = d.SetShortcut(s);
  ASSERT_FALSE(alone.ok());
  std::vector<std::string> messages(12);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < messages.size(); ++i)
    threads.emplace_back([&, i] {
      // Each a different change, so that undoing them out of order would leave one standing.
      messages[i] = d.SetShortcut(Shortcut{std::to_string(i), true, false, false, false}).message();
    });
  for (auto& t : threads) t.join();
  for (const auto& m : messages) EXPECT_EQ(m, alone.message());
  EXPECT_EQ(d.GetShortcut(), before) << "every change is undone";
}

}  // namespace
}  // namespace kolm::local
