/*
 * Pins the shortcut and text helpers with tables and single examples. The first test sends raw
 * texts through NormalizeAccelerator and compares either the canonical form or the full message;
 * the next two start from canonical texts and check the label and the reserved form. The last one
 * covers escaping in Quote and the dropping, limiting and trimming in CleanText.
 */
#include "shell/webmenus/accelerator.h"

#include <gtest/gtest.h>

namespace kolm::shell {
namespace {

TEST(AcceleratorTest, Normalize) {
  struct Case {
    const char* in;
    // Messages are compared word for word, so rewording one means changing its rows. A malformed
    // shortcut is quoted as typed, while a reserved one appears in canonical form, with "M" turned
    // into "m".
    const char* want;  // canonical form, or the error message
    bool ok;
  } cases[] = {
      {"cmdorctrl+SHIFT+K", "CmdOrCtrl+Shift+k", true},
      {"Shift+CmdOrCtrl+k", "CmdOrCtrl+Shift+k", true},
      {"ctrl+optionoralt+F5", "Ctrl+OptionOrAlt+f5", true},
      {"CmdOrCtrl+Ctrl+OptionOrAlt+Shift+`", "CmdOrCtrl+Ctrl+OptionOrAlt+Shift+`", true},
      {"CmdOrCtrl+OptionOrAlt+Shift+h", "CmdOrCtrl+OptionOrAlt+Shift+h", true},
      {"CmdOrCtrl+,", "CmdOrCtrl+,", true},
      {"CmdOrCtrl+f12", "CmdOrCtrl+f12", true},
      {"CmdOrCtrl+Home", "CmdOrCtrl+home", true},
      {"Ctrl+q", "Kürzel Ctrl+q ist vom System reserviert", false},
      {"Ctrl+Shift+z", "Kürzel Ctrl+Shift+z ist vom System reserviert", false},
      {"CmdOrCtrl+Ctrl+c", "Kürzel CmdOrCtrl+Ctrl+c ist vom System reserviert", false},
      {"CmdOrCtrl+OptionOrAlt+M", "Kürzel CmdOrCtrl+OptionOrAlt+m ist vom System reserviert",
       false},
      {"OptionOrAlt+k", "Kürzel \"OptionOrAlt+k\" braucht CmdOrCtrl oder Ctrl", false},
      {"OptionOrAlt+space", "Kürzel \"OptionOrAlt+space\" braucht CmdOrCtrl oder Ctrl", false},
      {"CmdOrCtrl+space", "ungültiges Kürzel \"CmdOrCtrl+space\" (Taste \"space\")", false},
      {"CmdOrCtrl+enter", "ungültiges Kürzel \"CmdOrCtrl+enter\" (Taste \"enter\")", false},
      {"CmdOrCtrl+f13", "ungültiges Kürzel \"CmdOrCtrl+f13\" (Taste \"f13\")", false},
      {"CmdOrCtrl+f0", "ungültiges Kürzel \"CmdOrCtrl+f0\" (Taste \"f0\")", false},
      {"CmdOrCtrl+", "ungültiges Kürzel \"CmdOrCtrl+\" (Taste \"\")", false},
      {"CmdOrCtrl+K+", "ungültiges Kürzel \"CmdOrCtrl+K+\" (Modifier \"K\")", false},
      {"Cmd+k", "ungültiges Kürzel \"Cmd+k\" (Modifier \"Cmd\")", false},
      {"CmdOrCtrl++k", "ungültiges Kürzel \"CmdOrCtrl++k\" (Modifier \"\")", false},
      {"Shift+shift+CmdOrCtrl+k",
       "ungültiges Kürzel \"Shift+shift+CmdOrCtrl+k\" (Modifier doppelt)", false},
      {"k", "Kürzel \"k\" braucht CmdOrCtrl oder Ctrl", false},
      {"", "Kürzel \"\" braucht CmdOrCtrl oder Ctrl", false},
      {"CmdOrCtrl+ä", "ungültiges Kürzel \"CmdOrCtrl+ä\" (Taste \"ä\")", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeAccelerator(c.in);
    if (c.ok) {
      // ASSERT stops here because the next line reads value(), which needs a successful result;
      // the other branch guards error() in the same way.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r.value(), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }
}

// The expected texts are in the notation of KeyComboLabel, the branch taken without __APPLE__.
// CmdOrCtrl and Ctrl share one name there, so having both still shows a single "Strg".
TEST(AcceleratorTest, LabelsInGermanMenuNotation) {
  struct Case {
    const char* canonical;
    const char* want;
  } cases[] = {
      {"", ""},
      {"CmdOrCtrl+Shift+j", "Umschalt+Strg+J"},
      {"CmdOrCtrl+OptionOrAlt+Shift+j", "Umschalt+Strg+Alt+J"},
      {"CmdOrCtrl+,", "Strg+,"},
      {"Ctrl+f5", "Strg+F5"},
      {"CmdOrCtrl+Ctrl+k", "Strg+K"},
      {"CmdOrCtrl+up", "Strg+Hoch"},
      {"CmdOrCtrl+home", "Strg+Pos1"},
      {"CmdOrCtrl+end", "Strg+Ende"},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceleratorLabel(c.canonical), c.want) << c.canonical;
}

// Folding must leave the other modifiers in place and must not write CmdOrCtrl twice when both
// flags are set.
TEST(AcceleratorTest, ReservedKeyFoldsCtrlIntoCmdOrCtrl) {
  EXPECT_EQ(ReservedKey(SplitAccelerator("Ctrl+OptionOrAlt+Shift+z")),
            "CmdOrCtrl+OptionOrAlt+Shift+z");
  EXPECT_EQ(ReservedKey(SplitAccelerator("CmdOrCtrl+Ctrl+c")), "CmdOrCtrl+c");
}

TEST(AcceleratorTest, QuoteAndCleanText) {
  // The raw literal holds the backslashes as they should appear in the output; the byte 0x01 has
  // no short escape and comes out as \x01.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  // 0xff can never start a UTF-8 sequence, so it is shown as a byte, while the valid "Ü" before it
  // passes unchanged.
  EXPECT_EQ(Quote("Über\xff"), "\"Über\\xff\"");
  EXPECT_EQ(Quote("</script>"), "\"</script>\"");
  EXPECT_EQ(Quote("a\u2028b"), "\"a\\u2028b\"");

  // Tab, line feed, 0x7f and U+2028 vanish without a blank in their place, so the letters close
  // up.
  EXPECT_EQ(CleanText("  a\tb\nc\x7f\u2028d  ", 64, false), "abcd");
  EXPECT_EQ(CleanText("a\nb", 64, true), "a\nb");
  EXPECT_EQ(CleanText(" \t\x01\x02 ", 64, false), "");
  EXPECT_EQ(CleanText(std::string(70, 'x'), 64, false), std::string(64, 'x'));
  // 0xc3 needs a continuation byte and gets another 0xc3, so each byte counts as one U+FFFD; the
  // limit of 3 yields nine bytes of output.
  EXPECT_EQ(CleanText(std::string(70, '\xc3'), 3, false), "\ufffd\ufffd\ufffd");
  // Cut by code points, and trimmed again after the cut.
  EXPECT_EQ(CleanText("äöü ß", 4, false), "äöü");
}

}  // namespace
}  // namespace kolm::shell
