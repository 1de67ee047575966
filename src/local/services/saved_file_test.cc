/*
 * Checks the text form of the saved state in both directions. Encoding is held to exact text, a
 * fixed member order, left-out empty members and the absence of secrets; decoding is held to which
 * inputs it accepts and which reason it gives for a refusal. One test joins the two by decoding
 * what it encoded and comparing the result with the original minus its secrets.
 */
#include "local/state/saved_file.h"

#include <gtest/gtest.h>

#include "local/db/saved_profiles.h"
#include "local/folders/saved_folders.h"
#include "local/hub/saved_hub.h"
#include "local/print/saved_print.h"
#include "local/tools/saved_tools.h"

namespace kolm::local {
namespace {

// The profiles, tunnel, sandbox and hub objects are written even when empty, while empty lists
// such as tunnels and printers do not appear at all.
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
  // b2 goes in before a1, yet a1 is expected first below: profiles are written in key order, not
  // in order of insertion.
  DbSavedOf(f).profiles["b2"] = {"b2", "", "redis", "", "", "", "pw", "", "", "", "", "", "", "3"};
  DbSavedOf(f).profiles["a1"] = {"a1",      "Main", "supabase", "", "", "",
                      "",        "",     "",         "", "", "https://x.supabase.example",
                      "svc-key", ""};
  ToolsSavedOf(f).tunnels.push_back({"t1", "Tunnel 8080", "expose", true, "8080", "", "", "https://h", "tk"});
  ToolsSavedOf(f).sandbox = {"/w", "", "sk", ""};
  HubSavedOf(f).hub = {"https://h", "hk", "", "u1", "k1"};
  PrintSavedOf(f).printers.push_back({"p1", "Büro", "s1", "Space", "KOLM_abc123", 19100});
  PrintSavedOf(f).print_jobs.push_back({"j1", "p1", "Büro", "KOLM_abc123", "a.pdf", "filed", "Abgelegt", "",
                          "2026-12-20T14:03:07+01:00"});
  PrintSavedOf(f).dismissed_jobs = {"j0"};
  FoldersSavedOf(f).folders.push_back({"f1", "/in", "s1", "Space", false, "idle", "Aus", ""});
  f.notify_chosen = true;
  f.web_menus_off = true;
  std::string text = EncodeSavedFile(f);
  // The last two entries are member names, so not even an empty password or apiKey member may
  // appear. The quotes around the short values make them match only as whole strings.
  for (const char* secret : {"pw", "svc-key", "\"tk\"", "\"sk\"", "\"hk\"", "apiKey", "password"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Keys and members in their fixed order.
  std::vector<const char*> order = {
      "\"profiles\"",      "\"a1\"",       "\"b2\"",           "\"tunnel\"",     "\"tunnels\"",
      "\"sandbox\"",       "\"shortcut\"", "\"hub\"",          "\"printers\"",   "\"printJobs\"",
      "\"dismissedJobs\"", "\"folders\"",  "\"notifyChosen\"", "\"webMenusOff\""};
  // Each search starts at the previous match, so a key written too early is not found. The closing
  // quote keeps "tunnel" from matching "tunnels".
  size_t at = 0;
  for (const char* key : order) {
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
    at = next;
  }
  // Of b2's fields only three remain: the empty ones are left out, and so is its password.
  EXPECT_NE(text.find("\"b2\": {\n      \"id\": \"b2\",\n      \"engine\": \"redis\",\n      "
                      "\"db\": \"3\"\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"port\": 19100"), std::string::npos);
  EXPECT_NE(text.find("\"enabled\": false"), std::string::npos)
      << "folder members are never left out";
  // This state never sets launch_at_login, and a flag that is off is left out.
  EXPECT_EQ(text.find("launchAtLogin"), std::string::npos);

  // Round trip: everything but the secrets comes back.
  auto back = DecodeSavedFile(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Blanking the secrets in a copy lets one comparison cover every other field, so a member lost
  // on the way to the text or back fails here.
  SavedFile want = f;
  for (auto& [k, p] : DbSavedOf(want).profiles) p.password = p.api_key = "";
  ToolsSavedOf(want).tunnels[0].api_key = ToolsSavedOf(want).sandbox.api_key = HubSavedOf(want).hub.api_key = "";
  EXPECT_EQ(back.value(), want);
}

TEST(SavedFileTest, DecodeRules) {
  // Null counts as absent and unknown members are skipped, but a wrong type fails the whole text,
  // even deep inside a list. The port 18446744073709551615 is 2^64-1, a whole number that is still
  // refused as too large. Empty text is an error, not an empty state.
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

// The reason names the member and the line of the first value that is wrong, past texts that
// merely look like that member.
TEST(SavedFileTest, ReasonNamesMemberAndLine) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"{\n  \"notify\": \"ja\"\n}", "notify ist kein Wahrheitswert (Zeile 2)"},
      {"{\"printers\": [\n  {\"port\": 1},\n  {\"name\": \"\\\"port\\\": x\",\n   \"port\": \"2\"}]}",
       "port ist keine ganze Zahl (Zeile 4)"},
      {"{\"folders\": [{\"path\": \"\\\"enabled\\\":\"},\n\n {\"enabled\":\n  \"ja\"}]}",
       "enabled ist kein Wahrheitswert (Zeile 4)"},
      {"{\"tunnels\": null,\n\"tunnels\": {}}", "tunnels ist keine Liste (Zeile 2)"},
      {"{\n\n  \"notify\": tru", "kein gültiges JSON (Zeile 3)"},
      {"", "kein gültiges JSON (Zeile 1)"},
      {"[]", "enthält kein Objekt (Zeile 1)"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeSavedFile(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_NE(decoded.error().message().find(c.reason), std::string::npos)
        << c.text << "\n" << decoded.error().message();
  }
}

}  // namespace
}  // namespace kolm::local
