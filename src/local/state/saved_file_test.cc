/*
 * Tests encoding, decoding, repair and secret visits of a SavedFile with two small section types,
 * and the shortcut labels. The two types register through static objects before the tests run, so
 * the files made here hold both. Early has a name and a secret and sits before the shortcut; Late
 * has a list and sits after it.
 */
#include "local/state/saved_file.h"

#include <gtest/gtest.h>

#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

// Two sections as subsystems keep them: one before the shortcut, one after it.
struct Early {
  // Read and Write leave token out, but the defaulted comparison includes it, so a change to the
  // token alone still makes the section differ.
  std::string name, token;
  void Read(const FieldReader& r) {
    if (const Json* e = r.Get("early")) {
      FieldReader(*e).Text("name", &name);
    }
  }
  // Written even when name is empty, unlike the list of Late, which then vanishes from the file.
  void Write(OrderedJson& file) const { file["early"] = {{"name", name}}; }
  // The secret's id is the current name, so renaming the record changes the item it refers to.
  void VisitSecrets(const SecretVisit& visit) { visit({"early.token", name, true}, token); }
  void Repair() {
    if (name.empty()) name = "repaired";
  }
  bool operator==(const Early&) const = default;
};
struct Late {
  std::vector<std::string> items;
  void Read(const FieldReader& r) {
    r.List("items", &items, [](const Json& j) {
      if (!j.is_string()) throw FieldError("ein Text wird erwartet");
      return j.get<std::string>();
    });
  }
  void Write(OrderedJson& file) const {
    WriteList(file, "items", items, [](const std::string& s) { return OrderedJson(s); });
  }
  void VisitSecrets(const SecretVisit&) {}
  void Repair() {}
  bool operator==(const Late&) const = default;
};
// Registered in the order opposite to the file's: the slots decide.
const RegisterSavedSection<Late> kLate(FileSlot::kPrint);
// Statics in one file are built from top to bottom, so this registers second and has to be
// inserted in front of Late.
const RegisterSavedSection<Early> kEarly(FileSlot::kDatabases);

TEST(SavedFileTest, SectionsWriteTheirMembersAtTheirSlots) {
  SavedFile f;
  f.Section<Early>().name = "e";
  f.Section<Late>().items = {"a"};
  f.shortcut = {"j", true, false, false, false};
  f.notify = true;
  // The shortcut shows its false flags, while of the settings just the one that is true appears.
  EXPECT_EQ(EncodeSavedFile(f),
            "{\n"
            "  \"early\": {\n"
            "    \"name\": \"e\"\n"
            "  },\n"
            "  \"shortcut\": {\n"
            "    \"key\": \"j\",\n"
            "    \"cmd\": true,\n"
            "    \"shift\": false,\n"
            "    \"alt\": false,\n"
            "    \"ctrl\": false\n"
            "  },\n"
            "  \"items\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"notify\": true\n"
            "}\n");
  // The round trip is equal because token is empty; a set one would be missing after decoding.
  auto back = DecodeSavedFile(EncodeSavedFile(f));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), f);

  SavedFile copy = f;
  copy.Section<Late>().items.push_back("b");
  EXPECT_EQ(f.Section<Late>().items.size(), 1u) << "a copy has sections of its own";
  EXPECT_FALSE(copy == f);
}

// Written again and again, the file reuses the text of sections that did not change; the
// result must stay exactly the whole encoding, and secrets are visited only where they changed.
TEST(SavedFileTest, RepeatedEncodingsReuseUnchangedSections) {
  SavedFile f;
  SavedFileText text;
  std::vector<std::string> visited;
  bool refuse = false;
  // Late has no secrets and so yields no names; it is recorded as "late" to tell its visit from no
  // visit.
  auto changed = [&](size_t, SavedSectionBase& section) {
    std::string names;
    section.VisitSecrets([&](const SecretItem& item, std::string&) { names += item.kind; });
    visited.push_back(names.empty() ? "late" : names);
    return refuse ? Status(Error("abgelehnt")) : Status::Ok();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> visits;
  };
  // The steps build on each other, since file and encoder live through the whole table. At first
  // both sections are offered though Late is empty, as nothing has been encoded yet.
  const Step steps[] = {
      {"first: every section", [] {}, {"early.token", "late"}},
      {"nothing changed", [] {}, {}},
      {"shared members only", [&] { f.notify = true; }, {}},
      {"the late section",
       [&] {
         f.Section<Late>().items = {"x", "y"};
       },
       {"late"}},
      {"the early section", [&] { f.Section<Early>().name = "neu"; }, {"early.token"}},
      {"an empty list again", [&] { f.Section<Late>().items.clear(); }, {"late"}},
  };
  for (const Step& step : steps) {
    visited.clear();
    step.change();
    auto encoded = text.Encode(f, changed);
    ASSERT_TRUE(encoded.ok()) << step.what;
    // Compared with a fresh encoding, which would expose a stale reused text. The last step also
    // covers a section whose text becomes empty and must leave no stray comma.
    EXPECT_EQ(encoded.value(), EncodeSavedFile(f)) << step.what;
    EXPECT_EQ(visited, step.visits) << step.what;
  }
  // A refused section is offered again on the next call, and its text is the new one.
  f.Section<Early>().token = "geheim";
  f.Section<Early>().name = "abgelehnt";
  refuse = true;
  EXPECT_FALSE(text.Encode(f, changed).ok());
  refuse = false;
  visited.clear();
  auto encoded = text.Encode(f, changed);
  ASSERT_TRUE(encoded.ok());
  // Late is unchanged since its last encoding, so Early is the one section offered.
  EXPECT_EQ(visited, std::vector<std::string>{"early.token"});
  EXPECT_EQ(encoded.value(), EncodeSavedFile(f));
}

TEST(SavedFileTest, AWrongMemberOfAnySectionFailsTheWholeFile) {
  // A missing section is accepted. In the third case Early decodes well and the number in the list
  // still fails the file.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"early":{"name":"x"},"items":["a"]})", true},
      {R"({"early":{"name":1}})", false},
      {R"({"items":["a",2],"early":{"name":"x"}})", false},
      {R"({"items":{}})", false},
      {R"({"shortcut":{"key":1}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSavedFile(c.text).ok(), c.ok) << c.text;
}

TEST(SavedFileTest, RepairAndSecretsGoThroughEverySection) {
  SavedFile f;
  f.Section<Early>().token = "t";
  // Must come before the visit: the name it fills in becomes the id of the secret seen below.
  f.Repair();
  EXPECT_EQ(f.Section<Early>().name, "repaired");
  EXPECT_EQ(f.shortcut.Label(), "Umschalt+Strg+J") << "an empty shortcut gets the default";
  std::vector<std::string> seen;
  f.VisitSecrets([&](const SecretItem& item, std::string& value) {
    seen.push_back(item.kind + "/" + item.id + "=" + value + (item.keyed ? " keyed" : ""));
  });
  EXPECT_EQ(seen, std::vector<std::string>{"early.token/repaired=t keyed"});
  // Searched with its quotes, because a bare t also occurs in "true" and "shift".
  EXPECT_EQ(EncodeSavedFile(f).find("\"t\""), std::string::npos) << "secrets stay out of the file";
}

// Command and Ctrl set together give a single "Strg", and an empty key gives an empty label
// whatever the modifiers. The order is Umschalt, Strg, Alt, then the key.
TEST(ShortcutTest, Labels) {
  struct Case {
    Shortcut s;
    const char* want;
  } cases[] = {
      {{"j", true, true, false, false}, "Umschalt+Strg+J"},
      {{"k", false, true, false, true}, "Umschalt+Strg+K"},
      {{"j", true, true, true, false}, "Umschalt+Strg+Alt+J"},
      {{"j", true, false, true, true}, "Strg+Alt+J"},
      {{"", true, true, true, true}, ""},
      {{"ä", true, false, false, false}, "Strg+Ä"},
      {{",", true, false, false, false}, "Strg+,"},
      {{"f5", true, false, false, false}, "Strg+F5"},
      {{"up", true, false, false, false}, "Strg+Hoch"},
      {{"j", false, false, true, false}, "Alt+J"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Label(), c.want);
}

}  // namespace
}  // namespace kolm::local
