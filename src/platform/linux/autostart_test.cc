/*
 * Runs SetAutostart and its helpers against a real but temporary configuration folder and looks at
 * the file that results: its text, mode, presence and version. The fixture redirects
 * XDG_CONFIG_HOME and HOME, which AutostartPath reads afresh on every call, so a test can move the
 * target midway with setenv. KOLM_AUTOSTART is not covered by the fixture, so the test that sets
 * it also unsets it.
 */
#include "platform/linux/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/testing/file_text.h"

namespace kolm::platform {
namespace {

// Points XDG_CONFIG_HOME and HOME at fresh folders for one test.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolm-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old values are taken before setenv overwrites them; afterwards TearDown could only bring
    // back the test's own paths.
    Remember("XDG_CONFIG_HOME", saved_xdg_);
    Remember("HOME", saved_home_);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    Restore("XDG_CONFIG_HOME", saved_xdg_);
    Restore("HOME", saved_home_);
    std::filesystem::remove_all(dir_);
  }
  // An unset variable leaves the slot empty, which Restore turns back into unset rather than into
  // an empty string.
  static void Remember(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }

  std::string dir_;
  std::optional<std::string> saved_xdg_, saved_home_;
};

TEST_F(AutostartTest, EnableWritesEntryAndDisableRemovesIt) {
  const std::string path = dir_ + "/config/autostart/kolm-desktop.desktop";
  // The program need not exist: SetAutostart wants an absolute path, and InstalledProgram only
  // looks for tree marks in the folders above it.
  ASSERT_TRUE(SetAutostart(true, "/opt/kolm/bin/kolm-desktop").ok());
  EXPECT_EQ(testing::FileText(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KOLM AI\n"
            "Exec=\"/opt/kolm/bin/kolm-desktop\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // SetAutostart calls chmod once the file is in place, so the mode does not depend on the umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the entry is left in the folder (no temporary file).
  size_t entries = 0;
  // The iterator also lists dot files, so a leftover with the .kolm-desktop- prefix would be
  // counted.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir_ + "/config/autostart"))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // Enabling again replaces the entry with the new program path.
  ASSERT_TRUE(SetAutostart(true, "/usr/bin/kolm-desktop").ok());
  EXPECT_NE(testing::FileText(path).find("Exec=\"/usr/bin/kolm-desktop\"\n"), std::string::npos);

  // The program path may be empty here because disabling returns before the path is looked at.
  ASSERT_TRUE(SetAutostart(false, "").ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Disabling when nothing is registered is no error.
  EXPECT_TRUE(SetAutostart(false, "/usr/bin/kolm-desktop").ok());
}

TEST_F(AutostartTest, FallsBackToHomeConfigForRelativeXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ASSERT_TRUE(SetAutostart(true, "/usr/bin/kolm-desktop").ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/home/.config/autostart/kolm-desktop.desktop"));
}

TEST(AutostartEntry, EscapesExecArgument) {
  struct Case {
    const char* executable;
    const char* exec_line;
  };
  // Quoting rule first ("`$\ get a backslash), then the string rule doubles every backslash.
  const Case cases[] = {
      {"/opt/KOLM AI/kolm-desktop", "Exec=\"/opt/KOLM AI/kolm-desktop\"\n"},
      {"/opt/a\"b/kolm", "Exec=\"/opt/a\\\\\"b/kolm\"\n"},
      {"/opt/a\\b/kolm", "Exec=\"/opt/a\\\\\\\\b/kolm\"\n"},
      {"/opt/$HOME/`x`/kolm", "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/kolm\"\n"},
      {"/opt/100%/kolm", "Exec=\"/opt/100%%/kolm\"\n"},
      {"/opt/a\nb/kolm", "Exec=\"/opt/a\\nb/kolm\"\n"},
  };
  for (const Case& c : cases) {
    std::string entry = AutostartEntry(c.executable);
    // The newline in front and the one that ends exec_line pin a whole line. Traced for a"b:
    // quoting puts one backslash before the quote, the string rule doubles it, so the file holds
    // two. A real line break becomes a backslash and an n, so it cannot start a new key.
    EXPECT_NE(entry.find(std::string("\n") + c.exec_line), std::string::npos)
        << c.executable << "\n"
        << entry;
  }
}

TEST_F(AutostartTest, Failures) {
  EXPECT_EQ(SetAutostart(true, "kolm-desktop").message(),
            "Der automatische Start konnte nicht eingerichtet werden: der Programmpfad ist nicht "
            "absolut: kolm-desktop");

  // The configuration folder is a file: the entry cannot be written, and the error says so.
  std::ofstream(dir_ + "/blocker") << "x";
  setenv("XDG_CONFIG_HOME", (dir_ + "/blocker").c_str(), 1);
  Status s = SetAutostart(true, "/usr/bin/kolm-desktop");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("Der automatische Start konnte nicht eingerichtet werden: ", 0), 0u)
      << s.message();

  // A folder where the entry should be cannot be unlinked.
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  // unlink refuses a folder with an error other than ENOENT, so this is not taken for an entry
  // that is already gone.
  std::filesystem::create_directories(dir_ + "/config/autostart/kolm-desktop.desktop/inner");
  s = SetAutostart(false, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.message().rfind("Der automatische Start konnte nicht abgeschaltet werden: unlink ", 0), 0u)
      << s.message();
}

TEST_F(AutostartTest, OnlyAnInstalledProgramGetsAnEntry) {
  const std::string path = dir_ + "/config/autostart/kolm-desktop.desktop";
  struct Case {
    const char* mark;  // what makes the folder above the program a tree; empty: installed
    // An empty value counts as unset, so the marks decide; "1" and "0" override them.
    const char* forced;
    bool written;
  };
  // For tree/build/bin/kolm-desktop the search goes up through build/bin, build and tree, so it
  // meets CMakeCache.txt in build and the other marks in tree.
  const Case cases[] = {
      {"", "", true},      {"build/CMakeCache.txt", "", false}, {"CMakeLists.txt", "", false},
      {".git", "", false}, {"build/CMakeCache.txt", "1", true}, {"", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mark) + " KOLM_AUTOSTART=" + c.forced);
    std::string tree = dir_ + "/tree";
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree + "/build/bin");
    if (*c.mark) std::ofstream(tree + "/" + c.mark) << "";
    setenv("KOLM_AUTOSTART", c.forced, 1);
    std::string exe = tree + "/build/bin/kolm-desktop";
    // An entry an earlier start wrote for this very program.
    std::filesystem::create_directories(dir_ + "/config/autostart");
    // With the entry already there, a refused enable has to delete it; without it, the absence
    // checked below would not show any removal.
    std::ofstream(path) << AutostartEntry(exe);
    Status s = SetAutostart(true, exe);
    EXPECT_EQ(s.ok(), c.written) << s.message();
    EXPECT_EQ(AutostartPresent(), c.written);
    if (!c.written) {
      EXPECT_EQ(s.message().rfind("Der automatische Start konnte nicht eingerichtet werden: " +
                                      exe + " liegt in einem Quell- oder Build-Ordner",
                                  0),
                0u)
          << s.message();
    }
    // Disabling works everywhere.
    EXPECT_TRUE(SetAutostart(false, exe).ok());
    EXPECT_FALSE(AutostartPresent());
  }
  // The last case left "0" behind, which would refuse by itself; now the refusal has to come from
  // CMakeLists.txt.
  unsetenv("KOLM_AUTOSTART");

  // Another program's entry is left alone.
  std::ofstream(path) << AutostartEntry("/usr/bin/kolm-desktop");
  uint64_t before = AutostartVersion();
  std::ofstream(dir_ + "/tree/CMakeLists.txt") << "";
  EXPECT_FALSE(SetAutostart(true, dir_ + "/tree/build/bin/kolm-desktop").ok());
  EXPECT_TRUE(AutostartPresent());
  // An equal version shows that the refused call did not touch the other program's entry.
  EXPECT_EQ(AutostartVersion(), before);
  std::filesystem::remove(path);
  EXPECT_NE(AutostartVersion(), before);
}

}  // namespace
}  // namespace kolm::platform
