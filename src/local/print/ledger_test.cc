/*
 * Checks the ledger's caps, order, removal and merging, the time format, and loading from disk.
 * Most ledger tests change one StateOwner and then open a second one over the same temporary home,
 * so what the second holds must have come through the saved file. A fake cancel command placed
 * first in PATH records which removals reach the print system.
 */
#include "local/print/ledger.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "base/testing/time_zone.h"

namespace kolm::local {
namespace {

// All jobs carry the same time, so the order the tests see comes from insertion and not from
// comparing times.
PrintJob Job(const std::string& id, const std::string& state = "filed") {
  return PrintJob{id,    "p1", "Büro", "KOLM_abc123",         id + ".pdf",
                  state, "",   "",     "2026-12-20T10:00:00Z"};
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in for the print system's cancel command that notes its arguments.
    bin = home.root() + "/bin";
    std::filesystem::create_directories(bin);
    // The script appends its arguments to a file in the temporary home, one line per call, so
    // repeated or unwanted calls show up as well.
    std::ofstream(bin + "/cancel") << "#!/bin/sh\necho \"$@\" >> " << home.root() << "/cancelled\n";
    ::chmod((bin + "/cancel").c_str(), 0755);
    // Kept so that TearDown can put it back; the environment belongs to the whole process and
    // would leak into later tests.
    path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path.c_str(), 1); }
  std::unique_ptr<StateOwner> Open() {
    return std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
  }
  // Empty when the command never ran, as the script creates the file on its first call.
  std::string Cancelled() {
    auto r = ReadWholeFile(home.root() + "/cancelled");
    return r.ok() ? r->contents : "";
  }

  kolm::testing::TempHome home;
  std::string bin, path;
};

TEST_F(LedgerTest, FortyJobsInTheLedgerAndTheFile) {
  auto d = Open();
  // The 41st insert pushes j1 out, since it is the oldest entry by then.
  for (int i = 1; i <= 41; ++i) RecordJob(*d, Job("j" + std::to_string(i), "received"));
  FinishJob(*d, "j41", "filed", "In der Ablage", "Space");
  // j1 has already left the ledger, so finishing it must not bring it back.
  FinishJob(*d, "j1", "filed", "In der Ablage", "Space");
  auto again = Open();
  ASSERT_EQ(PrintOf(*again).jobs.size(), 40u);
  EXPECT_EQ(PrintOf(*again).jobs.front().id, "j41") << "newest first";
  EXPECT_EQ(PrintOf(*again).jobs.front().detail, "Space");
  EXPECT_EQ(PrintOf(*again).jobs.front().at, "2026-12-20T10:00:00Z") << "the time stays";
  EXPECT_EQ(PrintOf(*again).jobs.back().id, "j2") << "the oldest left the ledger";
}

TEST_F(LedgerTest, DismissedIdsAreCappedAndKept) {
  auto d = Open();
  RecordJob(*d, Job("own"));
  // The spaces check that the id is trimmed before it is compared with the entries.
  EXPECT_TRUE(DismissJob(*d, " own ").ok());
  EXPECT_TRUE(PrintOf(*d).jobs.empty());
  EXPECT_EQ(Cancelled(), "") << "a ledger entry runs no command";
  EXPECT_TRUE(DismissJob(*d, "KOLM_abc123-7").ok());
  EXPECT_EQ(Cancelled(), "KOLM_abc123-7\n");
  // A blank id succeeds without being stored, otherwise the count below would be one higher.
  EXPECT_TRUE(DismissJob(*d, "   ").ok());
  // With "own" and the KOLM_ id before them, these 199 make 201 removals, one over the cap, so
  // "own" drops out.
  for (int i = 0; i < 199; ++i) EXPECT_TRUE(DismissJob(*d, "x" + std::to_string(i)).ok());
  {
    std::lock_guard lock(d->mu);
    ASSERT_EQ(PrintOf(*d).dismissed.size(), 200u);
    EXPECT_EQ(PrintOf(*d).dismissed.front(), "KOLM_abc123-7") << "the 201st pushed out the first";
  }
  auto again = Open();
  EXPECT_EQ(PrintOf(*again).dismissed.size(), 200u);
  EXPECT_EQ(PrintOf(*again).dismissed.back(), "x198");
}

TEST_F(LedgerTest, OversizedSavedLedgerIsCutOnLoad) {
  {
    // The lists are filled directly in the saved state because RecordJob and DismissJob would cut
    // them to their caps. The block ends the first owner before the file is opened again.
    auto d = Open();
    std::lock_guard lock(d->mu);
    auto& saved = PrintSavedOf(d->file);
    for (int i = 0; i < 1000; ++i) saved.print_jobs.push_back(Job("j" + std::to_string(i)));
    for (int i = 0; i < 300; ++i) saved.dismissed_jobs.push_back("d" + std::to_string(i));
    ASSERT_TRUE(d->PersistLocked().ok());
  }
  auto again = Open();
  std::lock_guard lock(again->mu);
  ASSERT_EQ(PrintOf(*again).jobs.size(), kMaxLedgerJobs);
  EXPECT_EQ(PrintOf(*again).jobs.front().id, "j0") << "the newest are kept";
  EXPECT_EQ(PrintOf(*again).jobs.back().id, "j39");
  EXPECT_EQ(PrintJobsJsonLocked(*again).size(), kMaxLedgerJobs);
  ASSERT_EQ(PrintOf(*again).dismissed.size(), kMaxDismissed);
  // Of 300 ids the last 200 stay, d100 to d299. Jobs are cut at the other end, because their
  // newest come first.
  EXPECT_EQ(PrintOf(*again).dismissed.front(), "d100") << "the latest removals are kept";
  // The saved copy is cut on load too, not just the live list.
  EXPECT_EQ(PrintSavedOf(again->file).print_jobs.size(), kMaxLedgerJobs);
  EXPECT_EQ(PrintSavedOf(again->file).dismissed_jobs.size(), kMaxDismissed);
}

TEST_F(LedgerTest, SnapshotMergesLedgerAndPrintSystem) {
  auto d = Open();
  {
    std::lock_guard lock(d->mu);
    // Each id covers one case: j3 is in the ledger but removed, j2 is in both lists, j1 is known
    // to the print system alone, and j0 is there but removed. That leaves j2 and j1.
    PrintOf(*d).jobs = {Job("j3"), Job("j2")};
    PrintOf(*d).dismissed = {"j3", "j0"};
  }
  // Called outside the block above because SetCupsJobs locks d->mu itself.
  EXPECT_TRUE(SetCupsJobs(*d, {Job("j2", "queued"), Job("j1", "queued"), Job("j0", "queued")}));
  EXPECT_FALSE(SetCupsJobs(*d, {Job("j2", "queued"), Job("j1", "queued"), Job("j0", "queued")}))
      << "an unchanged reading is not stored again";
  std::lock_guard lock(d->mu);
  OrderedJson jobs = PrintJobsJsonLocked(*d);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], "j2");
  EXPECT_EQ(jobs[0]["state"], "filed") << "the ledger's entry wins";
  EXPECT_EQ(jobs[1]["id"], "j1");
}

// Fixed instants in zones with half-hour offsets, west of UTC and with summer time: a wrong sign
// or minutes show.
TEST(LedgerTime, Rfc3339) {
  // Noon UTC less two and a half hours is 09:30 in St. John's in summer; the January case moves
  // the offset to -03:30.
  struct Case {
    const char* tz;
    std::time_t at;
    const char* text;
  } cases[] = {
      {"UTC", 1719835200, "2024-07-01T12:00:00Z"},
      {"Asia/Kolkata", 1719835200, "2024-07-01T17:30:00+05:30"},
      {"America/St_Johns", 1719835200, "2024-07-01T09:30:00-02:30"},
      {"America/St_Johns", 1705320000, "2024-01-15T08:30:00-03:30"},
      {"America/New_York", 1719835200, "2024-07-01T08:00:00-04:00"},
      {"America/New_York", 1705320000, "2024-01-15T07:00:00-05:00"},
  };
  kolm::testing::TimeZone zone;
  for (const auto& c : cases) {
    zone.Set(c.tz);
    EXPECT_EQ(Rfc3339At(c.at), c.text) << c.tz;
  }
  zone.Set("UTC");
  EXPECT_EQ(Rfc3339Now().back(), 'Z');
}

TEST(PrintStateTest, LoadsLedgerAsOwnCopies) {
  kolm::testing::TempHome home;
  auto store = std::make_shared<MemoryCredentialStore>();
  std::filesystem::create_directories(home.config_dir());
  ASSERT_TRUE(
      ReplaceFile(home.config_dir() + "/connections.json",
                  R"({"printJobs":[{"id":"j1"}],"dismissedJobs":["j0"],"shortcut":{"key":""}})",
                  ".t-")
          .ok());
  StateOwner d(nullptr, store);
  ASSERT_EQ(PrintOf(d).jobs.size(), 1u);
  // Emptying the live list must leave the saved one alone, which fails if the two share storage.
  PrintOf(d).jobs.clear();
  EXPECT_EQ(PrintSavedOf(d.file).print_jobs.size(), 1u);
  EXPECT_EQ(PrintOf(d).dismissed, (std::vector<std::string>{"j0"}));
  EXPECT_EQ(d.GetShortcut().Label(), "Umschalt+Strg+J") << "an empty key gets the default";
}

}  // namespace
}  // namespace kolm::local
