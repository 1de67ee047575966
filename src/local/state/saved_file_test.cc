#include "local/state/saved_file.h"

#include <gtest/gtest.h>

namespace kolm::local {
namespace {

TEST(SavedFileTest, EmptyStateTextForm) {
  SavedFile f;
  f.shortcut = {"j", true, true, false, false};
  f.launch_at_login = f.launch_chosen = true;
  EXPECT_EQ(EncodeSavedFile(f),
            "{\n"
            "  \"profiles\": {},\n"
            "  \"tunnel\": {},\n"
            "  \"sandbox\": {},\n"
            "  \"shortcut\": {\n"
            "    \"key\": \"j\",\n"
            "    \"cmd\": true,\n"
            "    \"shift\": true,\n"
            "    \"alt\": false,\n"
            "    \"ctrl\": false\n"
            "  },\n"
            "  \"hub\": {},\n"
            "  \"launchAtLogin\": true,\n"
            "  \"launchChosen\": true\n"
            "}\n");
}

TEST(SavedFileTest, MemberOrderOmissionsAndNoSecrets) {
  SavedFile f;
  f.profiles["b2"] = {"b2", "", "redis", "", "", "", "pw", "", "", "", "", "", "", "3"};
  f.profiles["a1"] = {"a1",      "Main", "supabase", "", "", "",
                      "",        "",     "",         "", "", "https://x.supabase.example",
                      "svc-key", ""};
  f.tunnels.push_back({"t1", "Tunnel 8080", "expose", true, "8080", "", "", "https://h", "tk"});
  f.sandbox = {"/w", "", "sk", ""};
  f.hub = {"https://h", "hk", "", "u1", "k1"};
  f.printers.push_back({"p1", "Büro", "s1", "Space", "KOLM_abc123", 19100});
  f.print_jobs.push_back({"j1", "p1", "Büro", "KOLM_abc123", "a.pdf", "filed", "Abgelegt", "",
                          "2026-12-20T14:03:07+01:00"});
  f.dismissed_jobs = {"j0"};
  f.folders.push_back({"f1", "/in", "s1", "Space", false, "idle", "Aus", ""});
  f.notify_chosen = true;
  f.web_menus_off = true;
  std::string text = EncodeSavedFile(f);
  for (const char* secret : {"pw", "svc-key", "\"tk\"", "\"sk\"", "\"hk\"", "apiKey", "password"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Keys and members in their fixed order.
  std::vector<const char*> order = {
      "\"profiles\"",      "\"a1\"",       "\"b2\"",           "\"tunnel\"",     "\"tunnels\"",
      "\"sandbox\"",       "\"shortcut\"", "\"hub\"",          "\"printers\"",   "\"printJobs\"",
      "\"dismissedJobs\"", "\"folders\"",  "\"notifyChosen\"", "\"webMenusOff\""};
  size_t at = 0;
  for (const char* key : order) {
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
    at = next;
  }
  EXPECT_NE(text.find("\"b2\": {\n      \"id\": \"b2\",\n      \"engine\": \"redis\",\n      "
                      "\"db\": \"3\"\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"port\": 19100"), std::string::npos);
  EXPECT_NE(text.find("\"enabled\": false"), std::string::npos)
      << "folder members are never left out";
  EXPECT_EQ(text.find("launchAtLogin"), std::string::npos);

  // Round trip: everything but the secrets comes back.
  auto back = DecodeSavedFile(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  SavedFile want = f;
  for (auto& [k, p] : want.profiles) p.password = p.api_key = "";
  want.tunnels[0].api_key = want.sandbox.api_key = want.hub.api_key = "";
  EXPECT_EQ(back.value(), want);
}

TEST(SavedFileTest, DecodeRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"profiles":null,"tunnel":null,"shortcut":{"key":null},"notify":null})", true},
      {R"({"unknown":{"deep":[1,2]},"notify":true})", true},
      {R"({"printers":[{"port":"19100"}]})", false},
      {R"({"printers":[{"port":19100.5}]})", false},
      {R"({"printers":[{"port":18446744073709551615}]})", false},
      {R"({"notify":"yes"})", false},
      {R"({"profiles":[]})", false},
      {R"({"profiles":{"a":{"host":1}}})", false},
      {R"({"dismissedJobs":["a",2]})", false},
      {R"({"tunnels":{}})", false},
      {"[]", false},
      {"", false},
      {R"({"notify":true)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSavedFile(c.text).ok(), c.ok) << c.text;
}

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
