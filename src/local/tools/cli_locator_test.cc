/*
 * Checks the order of the search for the tool and what counts as a hit in each place, using a
 * temporary folder tree. SetUp points the search at folders inside that tree, so a copy of kolm
 * installed on the machine cannot decide a result. Tests put files in place with Tool, adjust
 * single fields of search and compare Found() with the expected path. The last test leaves that
 * tree aside and looks at what DefaultCliSearch takes from the running process.
 */
#include "local/tools/cli_locator.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "local/tools/testing/stand_in.h"

namespace kolm::local {
namespace {

using kolm::testing::TempHome;
using kolm::testing::WriteScript;

class CliLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents stand before their children because mkdir creates one level only. /isdir/kolm is a
    // folder with the tool's name, a match by name that must not count as a hit.
    for (const char* d : {"/bin", "/.local", "/.local/bin", "/path1", "/path2", "/own", "/usr",
                          "/shellbin", "/isdir", "/isdir/kolm"})
      ::mkdir((root() + d).c_str(), 0755);
    search.home = root();
    search.path = root() + "/path1:" + root() + "/path2";
    search.fixed_dirs = {root() + "/own", root() + "/usr"};
    search.login_shell = "";
  }
  const std::string& root() { return home.root(); }
  std::string Tool(const std::string& dir, int mode = 0755) {
    return WriteScript(root() + dir + "/kolm", "", mode);
  }
  // Folds path and failure into one string, so a single EXPECT_EQ tells a wrong hit from an
  // unexpected error.
  std::string Found() {
    auto r = FindCLIIn(search);
    return r.ok() ? r.value() : "error: " + r.error().message();
  }

  TempHome home;
  CliSearch search;
};

TEST_F(CliLocatorTest, NothingFound) {
  EXPECT_EQ(Found(), "error: die KOLM-CLI wurde nicht gefunden");
}

TEST_F(CliLocatorTest, EachPlaceInItsOrder) {
  // Filled from the last place to the first; each new one must win.
  const char* places[] = {"/usr", "/own", "/.local/bin", "/bin", "/path2", "/path1"};
  // Earlier files stay in place: at the third step /usr, /own and /.local/bin all hold a kolm, and
  // the last of them must win.
  for (const char* dir : places) {
    std::string path = Tool(dir);
    EXPECT_EQ(Found(), path) << dir;
  }
  std::string named = root() + "/named-kolm";
  WriteScript(named, "", 0644);
  search.env_bin = "  " + named + "\n";
  EXPECT_EQ(Found(), named) << "KOLM_CLI_BIN, trimmed, executable bit not looked at";
}

TEST_F(CliLocatorTest, UnusableEntriesAreSkipped) {
  std::string fallback = Tool("/usr");
  for (const std::string& bin : {root() + "/isdir", root() + "/missing", std::string("  ")}) {
    search.env_bin = bin;
    EXPECT_EQ(Found(), fallback) << "KOLM_CLI_BIN=" << bin;
  }
  // In PATH only an executable counts; elsewhere any file does.
  Tool("/path1", 0644);
  EXPECT_EQ(Found(), fallback);
  std::string own = Tool("/own", 0644);
  EXPECT_EQ(Found(), own);
  // env_bin is still blank and /path1/kolm still lacks its executable bit, so the folder
  // /isdir/kolm is the only candidate left, and it must be refused.
  search.fixed_dirs = {root() + "/isdir"};
  EXPECT_EQ(Found(), "error: die KOLM-CLI wurde nicht gefunden");
}

TEST_F(CliLocatorTest, LoginShellFindsWhatItsProfileAdds) {
  // The profile prints a banner first and extends PATH, as a user's login files do.
  std::string tool = Tool("/shellbin");
  // The shell's output is the banner line followed by the tool's path, so the search has to pick
  // the path out of it.
  std::ofstream(root() + "/.profile") << "echo 'Willkommen'\nPATH=\"$HOME/shellbin:$PATH\"\n";
  search.login_shell = "/bin/sh";
  EXPECT_EQ(Found(), tool);
}

TEST_F(CliLocatorTest, LoginShellFailuresFindNothing) {
  struct Case {
    const char* name;
    // The first body prints a plausible path to show that the exit status overrules the output.
    // The last uses exec, so the sleep is the child itself and ending it leaves no process behind.
    std::string body;
  } cases[] = {
      {"non-zero exit", "echo /somewhere/kolm; exit 1\n"},
      {"empty answer", "echo '  '\n"},
      {"hangs", "exec sleep 30\n"},
  };
  // Short enough to keep the hanging case quick; the default would hold the test for five seconds.
  search.shell_timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    search.login_shell = WriteScript(root() + "/fake-shell", c.body);
    EXPECT_EQ(Found(), "error: die KOLM-CLI wurde nicht gefunden") << c.name;
  }
  search.login_shell = root() + "/no-such-shell";
  EXPECT_EQ(Found(), "error: die KOLM-CLI wurde nicht gefunden");
}

TEST_F(CliLocatorTest, DefaultsComeFromTheProcess) {
  ::setenv("KOLM_CLI_BIN", "/x/kolm", 1);
  CliSearch s = DefaultCliSearch();
  ::unsetenv("KOLM_CLI_BIN");
  EXPECT_EQ(s.env_bin, "/x/kolm");
  EXPECT_EQ(s.home, root());
  ASSERT_EQ(s.fixed_dirs.size(), 3u);
  // Read here, not through the code under test.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Cutting at the last slash turns /a/b/test into /a/b.
  EXPECT_EQ(s.fixed_dirs[0], exe.substr(0, exe.rfind('/'))) << "the build puts kolm beside the program";
  EXPECT_EQ(s.fixed_dirs[1], "/usr/local/bin");
  EXPECT_EQ(s.fixed_dirs[2], "/usr/bin");
  EXPECT_FALSE(s.login_shell.empty());
}

}  // namespace
}  // namespace kolm::local
