/*
 * Checks the file helpers against a real file system, each test inside its own TempHome. The tests
 * look at what is left on disk as well as at the return value: modes, stray temporary files and
 * entries that must survive. A writer in another process is imitated by a second descriptor in
 * this one.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"

namespace kolm {
namespace {

namespace fs = std::filesystem;

size_t EntryCount(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AppConfigDirTest, PrefersAbsoluteXdgConfigHome) {
  testing::TempHome home;
  EXPECT_EQ(AppConfigDir().value(), home.root() + "/config/Kolm");
  // A relative path is ignored, so the result falls back to the .config folder under HOME, the
  // same as with the variable unset.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(AppConfigDir().value(), home.root() + "/.config/Kolm");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AppConfigDir().value(), home.root() + "/.config/Kolm");
}

TEST(ReplaceFileTest, WritesWholeFileOwnerOnlyAndLeavesNoTemporary) {
  testing::TempHome home;
  std::string path = home.root() + "/f.json";
  ASSERT_TRUE(ReplaceFile(path, "one", ".f-").ok());
  ASSERT_TRUE(ReplaceFile(path, "two", ".f-").ok());
  EXPECT_EQ(ReadWholeFile(path)->contents, "two");
  EXPECT_EQ(testing::FileMode(path), 0600);
  EXPECT_EQ(EntryCount(home.root()), 1u);  // no temporary file left beside it
}

TEST(ReplaceFileTest, FailedRenameKeepsOldFileAndRemovesTemporary) {
  testing::TempHome home;
  // A folder in the target's place makes the rename fail after the temporary file was written.
  std::string target = home.root() + "/target";
  fs::create_directories(target + "/inside");
  Status st = ReplaceFile(target, "new", ".t-");
  ASSERT_FALSE(st.ok());
  // The text names the operation that failed, which shows that writing and syncing had succeeded
  // before.
  EXPECT_NE(st.message().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  for (const auto& e : fs::directory_iterator(home.root()))
    EXPECT_NE(e.path().filename().string().rfind(".t-", 0), 0u) << e.path();
}

TEST(RemoveStaleTempFilesTest, OnlyUnlockedRegularFilesOfTheOwnPattern) {
  testing::TempHome home;
  const std::string dir = home.root();
  std::ofstream(dir + "/outside") << "keep";
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".f-123", true},  {".f-4294967295", true}, {".f-", false},
      {".f-12a", false}, {".f-12.tmp", false},    {"f-123", false},
      {".g-123", false}, {".f-123~", false},      {"f.json", false},
  };
  for (const auto& c : cases) std::ofstream(dir + "/" + c.name) << "x";
  // Named like a temporary file but not a regular one: a link (not followed) and a folder.
  fs::create_symlink(dir + "/outside", dir + "/.f-777");
  fs::create_directory(dir + "/.f-778");
  // A write in flight in another process holds its file locked.
  std::ofstream(dir + "/.f-779") << "x";
  // flock locks belong to the open file, so this descriptor conflicts with the one
  // RemoveStaleTempFiles opens even within one process.
  int held = ::open((dir + "/.f-779").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The two are .f-123 and .f-4294967295; the link, the folder and the locked file match the
  // pattern but stay.
  EXPECT_EQ(RemoveStaleTempFiles(dir, ".f-"), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir + "/.f-777"));
  EXPECT_EQ(ReadWholeFile(dir + "/outside")->contents, "keep");
  EXPECT_TRUE(fs::is_directory(dir + "/.f-778"));
  EXPECT_TRUE(fs::exists(dir + "/.f-779"));
  ::close(held);
  // Closing the descriptor released the lock, so .f-779 now counts as stale.
  EXPECT_EQ(RemoveStaleTempFiles(dir, ".f-"), 1);
  EXPECT_EQ(RemoveStaleTempFiles(dir + "/missing", ".f-"), 0);
}

TEST(ReadWholeFileTest, TellsMissingFromUnreadable) {
  testing::TempHome home;
  auto missing = ReadWholeFile(home.root() + "/nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->missing);
  // Opening a folder for reading succeeds and only read fails, so this reaches the error return
  // and not the missing case.
  auto dir = ReadWholeFile(home.root());
  EXPECT_FALSE(dir.ok());
}

TEST(MakeDirsTest, CreatesParentsWithMode) {
  testing::TempHome home;
  std::string deep = home.root() + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_EQ(testing::FileMode(deep), 0700);
  EXPECT_EQ(testing::FileMode(home.root() + "/a"), 0700);
  std::ofstream(home.root() + "/file") << "x";
  // The path exists but is not a folder, which MakeDirs reports instead of taking it as done.
  EXPECT_FALSE(MakeDirs(home.root() + "/file", 0700).ok());
}

}  // namespace
}  // namespace kolm
