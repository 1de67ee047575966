#include "base/files.h"

#include <sys/stat.h>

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
  EXPECT_NE(st.message().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  for (const auto& e : fs::directory_iterator(home.root()))
    EXPECT_NE(e.path().filename().string().rfind(".t-", 0), 0u) << e.path();
}

TEST(ReadWholeFileTest, TellsMissingFromUnreadable) {
  testing::TempHome home;
  auto missing = ReadWholeFile(home.root() + "/nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->missing);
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
  EXPECT_FALSE(MakeDirs(home.root() + "/file", 0700).ok());
}

}  // namespace
}  // namespace kolm
