/*
 * Feeds JSON menu descriptions through ParseWebMenus and compares either the German message or the
 * cleaned tree, then checks which page addresses FromSavedInstance accepts. Error() folds a parse
 * into one string, so a table row or a limit is a single comparison, and Entries() supplies filler
 * items with distinct ids. Messages are compared in full, so a change of wording in the check
 * needs the same change in the rows here.
 */
#include "shell/webmenus/menus.h"

#include <gtest/gtest.h>

#include "shell/webmenus/bridge.h"

namespace kolm::shell {
namespace {

// Gives "ok" for an accepted description and the message otherwise, so success and refusal fit the
// same EXPECT_EQ.
std::string Error(const std::string& text) {
  auto r = ParseWebMenus(text);
  return r.ok() ? "ok" : r.error().message();
}

// Builds n entries without the enclosing brackets, with ids counted up from `from`: Entries(2, 5)
// gives e5 and e6. An id may occur once across all menus, so callers that join several lists must
// pass ranges that do not overlap.
std::string Entries(int n, int from = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":"e)" + std::to_string(from + i) + R"(","label":"E"})";
  }
  return out;
}

TEST(WebMenusTest, Refusals) {
  std::string seven;
  // One menu more than kMaxMenus allows. Each holds a separator, so the number of menus is the
  // only thing to object to.
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"label":"M","items":[{"separator":true}]})";
  // The two shortcuts "cmdorctrl+SHIFT+K" and "Shift+CmdOrCtrl+k" count as duplicates because both
  // clean to CmdOrCtrl+Shift+k, the form the message shows. An id of 65 characters is refused,
  // whereas a label that is too long is only cut, as CleanedResult shows.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{}", "Menübeschreibung ist kein gültiges JSON-Array"},
      {"nope", "Menübeschreibung ist kein gültiges JSON-Array"},
      {R"([{"label":5}])", "Menübeschreibung ist kein gültiges JSON-Array"},
      {R"([{"label":"A","items":{}}])", "Menübeschreibung ist kein gültiges JSON-Array"},
      {R"([{"label":"A","items":[{"checked":"yes"}]}])",
       "Menübeschreibung ist kein gültiges JSON-Array"},
      {"[" + seven + "]", "höchstens 6 Menüs"},
      {R"([{"label":"A","id":"x","items":[{"separator":true}]}])",
       "Menü 1: oben sind nur label und items erlaubt"},
      {R"([{"label":"A","checked":false,"items":[{"separator":true}]}])",
       "Menü 1: oben sind nur label und items erlaubt"},
      {R"([{"label":"A","items":[{"separator":true}]},{"label":" \u0001 ","items":[]}])",
       "Menü 2: label fehlt"},
      {R"([{"label":"Datei","items":[]}])", "Menü \"Datei\" hat keine items"},
      {R"([{"label":"A","items":[{"separator":true,"label":"x"}]}])",
       "Menü \"A\": ein Trenner hat nur separator"},
      {R"([{"label":"A","items":[{"label":"S","items":[{"label":"T","items":[{"id":"x","label":"x"}]}]}]}])",
       "Menü \"A\": Untermenüs höchstens bis Ebene 3"},
      {R"([{"label":"A","items":[{"label":"S","id":"s","items":[{"id":"x","label":"x"}]}]}])",
       "Menü \"A\": ein Untermenü hat nur label, items und disabled"},
      {R"([{"label":"A","items":[{"items":[{"id":"x","label":"x"}]}]}])",
       "Menü \"A\": label fehlt"},
      {R"([{"label":"A","items":[{"id":"x"}]}])", "Menü \"A\": label fehlt"},
      {R"([{"label":"A","items":[{"label":"Neu","id":"a b"}]}])",
       "Menü \"A\": Eintrag \"Neu\" braucht eine gültige id"},
      {R"([{"label":"A","items":[{"label":"Neu","id":")" + std::string(65, 'x') + R"("}]}])",
       "Menü \"A\": Eintrag \"Neu\" braucht eine gültige id"},
      {R"([{"label":"A","items":[{"label":"a","id":"x"}]},{"label":"B","items":[{"label":"b","id":"x"}]}])",
       "Menü \"B\": id \"x\" kommt doppelt vor"},
      {R"([{"label":"A","items":[{"label":"Neu","id":"n","accelerator":"Cmd+k"}]}])",
       "Menü \"A\": Eintrag \"Neu\": ungültiges Kürzel \"Cmd+k\" (Modifier \"Cmd\")"},
      {R"([{"label":"A","items":[{"label":"a","id":"a","accelerator":"cmdorctrl+SHIFT+K"},{"label":"b","id":"b","accelerator":"Shift+CmdOrCtrl+k"}]}])",
       "Menü \"A\": Kürzel CmdOrCtrl+Shift+k ist doppelt vergeben (\"a\" und \"b\")"},
      {R"([{"label":"A","items":[{"label":"S","items":[{"label":"I","id":"i","accelerator":"CmdOrCtrl+Shift+I"}]}]}])",
       "Kürzel CmdOrCtrl+Shift+i gehört der App"},
      {R"([{"label":"A","items":[{"label":"R","id":"r","accelerator":"CmdOrCtrl+R"}]}])",
       "Kürzel CmdOrCtrl+r gehört der App"},
      {R"([{"label":"A","items":[{"label":"</script>","id":"?"}]}])",
       "Menü \"A\": Eintrag \"</script>\" braucht eine gültige id"},
  };
  // The input is added to the failure text because several rows expect the same message.
  for (const auto& c : cases) EXPECT_EQ(Error(c.text), c.want) << c.text;
}

// Covers what is repaired or dropped instead of refused: letter case of member names, blanks
// around a label, an unknown member, a disabled separator and an overlong label.
TEST(WebMenusTest, CleanedResult) {
  auto r = ParseWebMenus(R"([
    {"LABEL":"  Ansicht\t","Items":[
      {"id":"zoom","label":"Zoom","accelerator":"shift+cmdorctrl+=","checked":false,"extra":1},
      {"id":"plain","label":"Plain","disabled":true},
      {"separator":true,"disabled":true},
      {"label":"Mehr","disabled":true,"items":[{"id":"m1","label":"Eins","checked":true}]}
    ]},
    {"label":"Zwei","items":[{"id":"z","label":")" +
                         std::string(70, 'x') + R"("}]}
  ])");
  // The lines below read r.value(), so a refusal has to end the test here.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& m = r.value();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].label, "Ansicht");
  ASSERT_EQ(m[0].items.size(), 4u);
  // Modifiers come out in a fixed spelling and order, whatever the page wrote. The last "=" is the
  // key itself, not a leftover of the syntax.
  EXPECT_EQ(m[0].items[0].accelerator, "CmdOrCtrl+Shift+=");
  // A stored false is not the same as nullopt: the entry carries a check mark that is off, while
  // the next one has no check mark at all.
  EXPECT_EQ(m[0].items[0].checked, std::optional<bool>(false));
  EXPECT_EQ(m[0].items[1].checked, std::nullopt);
  EXPECT_TRUE(m[0].items[1].disabled);
  // Comparing with a fresh node covers each field at once, including `disabled`, which the input
  // had set to true.
  MenuNode sep;
  sep.separator = true;
  EXPECT_EQ(m[0].items[2], sep) << "a disabled separator stays a plain one";
  EXPECT_TRUE(m[0].items[3].disabled);
  EXPECT_EQ(m[0].items[3].items[0].checked, std::optional<bool>(true));
  // The 70 characters are cut to kMaxLabel.
  EXPECT_EQ(m[1].items[0].label, std::string(64, 'x'));

  // The four items of "Ansicht" become three: the separator is gone, and "Mehr" appears with
  // submenu true but without its entry "Eins". The text comparison also fixes the order of the
  // members.
  EXPECT_EQ(
      DumpCompact(SummarizeMenus(m)),
      R"([{"label":"Ansicht","items":[{"label":"Zoom","accelerator":"Umschalt+Strg+=","submenu":false},)"
      R"({"label":"Plain","accelerator":"","submenu":false},{"label":"Mehr","accelerator":"","submenu":true}]},)"
      R"({"label":"Zwei","items":[{"label":")" +
          std::string(64, 'x') + R"(","accelerator":"","submenu":false}]}])");
}

TEST(WebMenusTest, Limits) {
  std::string six;
  // The running index gives the single entries the ids e0 to e5, so no duplicate id can spoil the
  // count of menus.
  for (int i = 0; i < 6; ++i)
    six += std::string(i ? "," : "") + R"({"label":"M","items":[)" + Entries(1, i) + "]}";
  EXPECT_EQ(Error("[" + six + "]"), "ok");

  // 150 items in all pass wherever they stand; one more fails, also inside a submenu.
  std::string sub = R"({"label":"S","items":[)" + Entries(99) + "]}";
  // 49 entries, the submenu S itself, its 99 entries and the separator in B make 150. The ids e100
  // to e148 stay clear of e0 to e98 inside S.
  std::string at150 = R"([{"label":"A","items":[)" + Entries(49, 100) + "," + sub +
                      R"(]},{"label":"B","items":[{"separator":true}]}])";
  EXPECT_EQ(Error(at150), "ok");
  std::string sub151 = R"({"label":"S","items":[)" + Entries(100) + "]}";
  // Menu A alone now holds 50 + 1 + 100 = 151 items, which is why the message names A and not B.
  std::string at151 = R"([{"label":"A","items":[)" + Entries(50, 100) + "," + sub151 +
                      R"(]},{"label":"B","items":[{"separator":true}]}])";
  EXPECT_EQ(Error(at151), "Menü \"A\": höchstens 150 Einträge insgesamt");

  EXPECT_EQ(Error("[]"), "ok");
  EXPECT_EQ(Error("null"), "ok");
  EXPECT_TRUE(ParseWebMenus("[]")->empty());
  // ParseWebMenus takes an empty array as no menus, but ValidateMenus refuses an empty list. Code
  // that calls ValidateMenus directly has to deal with the empty case first.
  EXPECT_EQ(ValidateMenus({}).error().message(), "menus ist leer");

  // Nesting far beyond any accepted menu is refused while decoding, without deep recursion.
  std::string deep;
  // The closing loop matches each opened object and array, so the text is well-formed JSON and the
  // refusal can only come from its depth.
  for (int i = 0; i < 100000; ++i) deep += R"([{"label":"x","items":)";
  deep += "[]";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  EXPECT_EQ(Error(deep), "Menübeschreibung ist kein gültiges JSON-Array");
}

// Scheme, host and port must agree, with letter case ignored in scheme and host and the path left
// out. The host is compared whole, so a longer name that merely begins with the saved one does not
// match. An explicit :443 differs from an address without a port, and an empty or unreadable saved
// address matches no page.
TEST(BridgeTest, OnlyPagesOfTheSavedInstance) {
  struct Case {
    const char* saved;
    const char* page;
    bool want;
  } cases[] = {
      {"https://kolm.example.com", "https://KOLM.Example.com/chat?x=1", true},
      {"https://kolm.example.com/team", "https://kolm.example.com/other", true},
      {"HTTPS://kolm.example.com", "https://kolm.example.com/", true},
      {"http://localhost:3000", "http://localhost:3000/a", true},
      {"https://kolm.example.com", "https://kolm.example.com:443/", false},
      {"https://kolm.example.com", "http://kolm.example.com/", false},
      {"https://kolm.example.com", "https://evil.example.com/", false},
      {"https://kolm.example.com", "https://kolm.example.com.evil.net/", false},
      {"http://localhost:3000", "http://localhost:3001/", false},
      {"https://kolm.example.com", "kolm-app://app/index.html", false},
      {"", "https://kolm.example.com/", false},
      {"not a url", "https://kolm.example.com/", false},
      {"https://kolm.example.com", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FromSavedInstance(c.saved, c.page), c.want) << c.saved << " / " << c.page;
}

}  // namespace
}  // namespace kolm::shell
