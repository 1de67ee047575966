/*
 * Runs ActionFromArgs over a table of whole command lines, program path included, and compares the
 * kind and section it returns with those of the row. The rows cover the plain options, a blank and
 * an unknown section, two options at once, and places where an option's text must not count as an
 * action.
 */
#include "shell/launch_action.h"

#include <gtest/gtest.h>

namespace kolm::shell {
namespace {

TEST(LaunchActionTest, FromArgs) {
  using K = LaunchAction::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    const char* section;
  } cases[] = {
      {{"kolm-desktop"}, K::kNone, ""},
      {{"kolm-desktop", "--composer"}, K::kComposer, ""},
      {{"kolm-desktop", "--settings"}, K::kSettings, "overview"},
      {{"kolm-desktop", "--settings=tunnel"}, K::kSettings, "tunnel"},
      {{"kolm-desktop", "--settings= "}, K::kSettings, "overview"},
      // Unknown ids go to the page, which shows its shortcuts for them.
      {{"kolm-desktop", "--settings=gibt-es-nicht"}, K::kSettings, "gibt-es-nicht"},
      {{"kolm-desktop", "--composer", "--settings=menu"}, K::kSettings, "menu"},
      {{"kolm-desktop", "--endpoint", "--composer"}, K::kNone, ""},
      {{"kolm-desktop", "--endpoint=a.example", "--composer"}, K::kComposer, ""},
      {{"kolm-desktop", "--", "--composer"}, K::kNone, ""},
      {{"--composer"}, K::kNone, ""},  // the program's own path
      {{"kolm-desktop", "--settingsx"}, K::kNone, ""},
  };
  for (const Case& c : cases) {
    LaunchAction a = ActionFromArgs(c.args);
    std::string label = c.args.back();
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(a.kind, c.kind) << label;
    EXPECT_EQ(a.section, c.section) << label;
  }
}

}  // namespace
}  // namespace kolm::shell
