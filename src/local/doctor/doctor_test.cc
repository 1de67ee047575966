// The checklist with every item faked present, then each one missing in turn; the route's
// checklist against the test hub's session.
#include "local/doctor/doctor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/temp_home.h"
#include "local/server/server.h"
#include "pages/pages.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

// The baseline: with these probes every item is ok, so a case that replaces one of them can blame
// any change on that one.
DoctorProbes AllThere() {
  DoctorProbes p;
  p.find_cli = [] { return Result<std::string>(std::string("/usr/bin/kolm")); };
  p.missing_engine_modules = [] { return std::vector<std::string>(); };
  p.window_module = [] {
    return Result<std::string>(std::string("/usr/libexec/kolm-desktop/libkolm_platform_gtk.so"));
  };
  p.secrets = [] { return std::string("im Schlüsselbund (Secret Service)"); };
  p.cups = [] { return Status::Ok(); };
  p.lpadmin = [] { return Status::Ok(); };
  p.find_program = [](const std::string& name) { return Result<std::string>("/usr/bin/" + name); };
  p.chromium = [] { return Result<std::string>(std::string("/usr/bin/chromium")); };
  p.hotkeys = [] { return Probe{true, "über X11", ""}; };
  p.endpoint = [] { return std::string("https://kolm.example/"); };
  p.session = [](const std::string&) { return Status::Ok(); };
  p.user_service = [] { return Probe{true, "läuft", ""}; };
  return p;
}

// The pointer leads into items and is valid only as long as that list. On a temporary list it may
// be used only within the same expression.
const DoctorItem* Find(const std::vector<DoctorItem>& items, const std::string& id) {
  for (const auto& it : items)
    if (it.id == id) return &it;
  return nullptr;
}

TEST(Doctor, EachMissingItemShowsItsFixAndOnlyNeededOnesFail) {
  std::vector<DoctorItem> all = RunDoctor(AllThere());
  EXPECT_TRUE(DoctorOk(all));
  std::string text = DoctorText(all);
  EXPECT_NE(text.find("✓ KOLM-CLI (kolm): /usr/bin/kolm\n"), std::string::npos) << text;
  EXPECT_NE(text.find("✓ Verbundene Instanz: https://kolm.example\n"), std::string::npos) << text;
  // No cross and no arrow: items that are present must not print the default fix they still carry.
  EXPECT_EQ(text.find("✗"), std::string::npos) << text;
  EXPECT_EQ(text.find("→"), std::string::npos) << text;

  // One row per item. The detail is compared in full, the fix only as a part of the item's fix, so
  // a row can name just the telling words.
  struct Case {
    const char* id;
    std::function<void(DoctorProbes&)> take_away;
    bool needed;
    std::string detail;
    std::string fix;
  } cases[] = {
      {"cli",
       [](DoctorProbes& p) {
         p.find_cli = [] {
           return Result<std::string>(Error("die KOLM-CLI wurde nicht gefunden"));
         };
       },
       true, "die KOLM-CLI wurde nicht gefunden", "sudo apt install kolm"},
      {"engines",
       [](DoctorProbes& p) {
         p.missing_engine_modules = [] {
           // The names must come out in this order, joined with a comma, since RunDoctor does not
           // sort them.
           return std::vector<std::string>{"libkolm_db_redis.so", "libkolm_db_mssql.so"};
         };
       },
       true, "es fehlen libkolm_db_redis.so, libkolm_db_mssql.so",
       "sudo apt install --reinstall kolm-desktop-agent"},
      {"window",
       [](DoctorProbes& p) {
         // The probe returns only the first half of the expected detail; RunDoctor adds the part
         // in brackets.
         p.window_module = [] {
           return Result<std::string>(
               Error("fehlt: /usr/libexec/kolm-desktop/libkolm_platform_gtk.so"));
         };
       },
       false,
       "fehlt: /usr/libexec/kolm-desktop/libkolm_platform_gtk.so (nur für das Fenster; ohne läuft "
       "kolm-desktop --headless)",
       "sudo apt install kolm-desktop"},
      {"secrets", [](DoctorProbes& p) { p.secrets = [] { return std::string(); }; }, true,
       "nur im Speicher, solange das Programm läuft", "gnome-keyring installieren"},
      {"cups",
       [](DoctorProbes& p) {
         p.cups = [] { return Status(Error("der CUPS-Dienst läuft nicht: exit status 1")); };
       },
       false, "der CUPS-Dienst läuft nicht: exit status 1", "sudo systemctl enable --now cups"},
      {"lpadmin",
       [](DoctorProbes& p) {
         p.lpadmin = [] { return Status(Error("nicht in der Gruppe lpadmin")); };
       },
       false, "nicht in der Gruppe lpadmin",
       "sudo usermod -aG lpadmin \"$USER\", danach neu anmelden"},
      {"ghostscript",
       [](DoctorProbes& p) {
         // Both programs share this probe, so it fails for gs alone; otherwise bubblewrap would go
         // missing too and break the check of the other items.
         p.find_program = [](const std::string& n) {
           return n == "gs" ? Result<std::string>(Error("gs ist nicht im PATH"))
                            : Result<std::string>("/usr/bin/" + n);
         };
       },
       false, "gs ist nicht im PATH (für virtuelle Drucker)", "sudo apt install ghostscript"},
      {"bubblewrap",
       [](DoctorProbes& p) {
         p.find_program = [](const std::string& n) {
           return n == "bwrap" ? Result<std::string>(Error("bwrap ist nicht im PATH"))
                               : Result<std::string>("/usr/bin/" + n);
         };
       },
       false, "bwrap ist nicht im PATH (für die Sandbox)", "sudo apt install bubblewrap"},
      {"chromium",
       [](DoctorProbes& p) {
         p.chromium = [] { return Result<std::string>(Error("kein Chromium-Browser gefunden")); };
       },
       false, "kein Chromium-Browser gefunden", "sudo apt install chromium"},
      {"hotkeys",
       [](DoctorProbes& p) {
         // The hotkeys item has no default fix, so the expected words can only come from this
         // probe.
         p.hotkeys = [] {
           return Probe{false, "Wayland ohne Portal",
                        "als eigene Tastenkürzel belegen: kolm-desktop --composer"};
         };
       },
       false, "Wayland ohne Portal", "kolm-desktop --composer"},
      {"instance", [](DoctorProbes& p) { p.endpoint = [] { return std::string("  "); }; }, true,
       "keine", "kolm-desktop --endpoint ADRESSE"},
      {"session",
       [](DoctorProbes& p) {
         p.session = [](const std::string&) {
           return Status(Error("Bitte zuerst in KOLM AI anmelden."));
         };
       },
       true, "Bitte zuerst in KOLM AI anmelden.", "--cookie-jar DATEI"},
      {"service",
       [](DoctorProbes& p) {
         // The empty fix is deliberate: the expected command is the item's default, which Probed
         // must keep.
         p.user_service = [] { return Probe{false, "nicht eingerichtet", ""}; };
       },
       false, "nicht eingerichtet", "systemctl --user enable --now kolm-desktop-agent.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case starts from a fresh baseline, so the probes taken away do not add up.
    DoctorProbes p = AllThere();
    c.take_away(p);
    std::vector<DoctorItem> items = RunDoctor(p);
    // A missing item stays in the list; only its contents change.
    ASSERT_EQ(items.size(), all.size());
    const DoctorItem* it = Find(items, c.id);
    // Has to stop the test here, because the checks below dereference the pointer.
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->ok);
    EXPECT_EQ(it->needed, c.needed);
    EXPECT_EQ(it->detail, c.detail);
    EXPECT_NE(it->fix.find(c.fix), std::string::npos) << it->fix;
    // The session can only be asked of an instance.
    for (const auto& other : items) {
      // Taking away the instance also fails the session, the one allowed side effect. The
      // std::string makes this a comparison of text; two char pointers would compare addresses.
      if (other.id != c.id && !(c.id == std::string("instance") && other.id == "session")) {
        EXPECT_TRUE(other.ok) << other.id << ": " << other.detail;
      }
    }
    // The whole fails exactly when the item taken away is a needed one.
    EXPECT_EQ(DoctorOk(items), !c.needed);
    std::string shown = DoctorText(items);
    // Searches for both lines as one string, so the fix must stand directly under its own item.
    EXPECT_NE(shown.find("✗ " + it->label + ": " + c.detail + "\n    → " + it->fix + "\n"),
              std::string::npos)
        << shown;
    // The route's answer carries the same items, back to the same text.
    auto back = DoctorItemsFromJson(Json::parse(DoctorJson(items).dump()));
    ASSERT_TRUE(back.ok());
    // JSON drops the fix of items that are ok, but the text does not print those either, so both
    // texts must match.
    EXPECT_EQ(DoctorText(*back), shown);
  }
  // Without an instance the session cannot be asked.
  DoctorProbes p = AllThere();
  p.endpoint = [] { return std::string(); };
  // This probe fails the test as soon as it is called, which proves that the session is skipped
  // and not merely reported differently.
  p.session = [](const std::string&) -> Status {
    ADD_FAILURE() << "asked without an instance";
    return Status::Ok();
  };
  EXPECT_EQ(Find(RunDoctor(p), "session")->detail, "ohne Instanz nicht prüfbar");
}

// The route through the real server: the test hub's session with and without the cookie.
TEST(Doctor, RouteChecksTheSessionOfTheInstance) {
  // Declared first and so destroyed last, after the hub and the server.
  kolm::testing::TempHome home;
  kolm::testing::TestHub hub;
  hub.ServeModel();
  // The hub accepts only this cookie, so the value of the local cookie below decides how the
  // session check ends.
  hub.WithModel([](kolm::testing::TestHub::Model& m) { m.require_cookie = "sid=doc"; });
  auto started =
      Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(started.ok());
  std::unique_ptr<Server> server = std::move(started).value();
  // Registered before Serve, so the route is there when the first request arrives.
  RegisterDoctorRoutes(*server, [] { return std::string("in der Datei /x"); });
  std::string cookie = "sid=doc";
  // The cookie is captured by reference: changing the variable later changes what the next request
  // sends. No shell_status hook is set, which stands for a run without a window.
  server->SetHooks({.endpoint = [&hub] { return hub.url(); },
                    .cookies = [&cookie](const std::string&) { return cookie; }});
  server->Serve();
  httplib::Client c("127.0.0.1", server->port());
  // The route runs commands such as lpstat and systemctl and asks the hub before it answers, so
  // the client has to be patient.
  c.set_read_timeout(30);
  // Turns the answer back into items through DoctorItemsFromJson, so the route's JSON is tested
  // along with its contents.
  auto get = [&] {
    auto r = c.Get("/api/doctor", {{"X-Kolm-Token", server->token()}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return DoctorItemsFromJson(Json::parse(r->body)).value();
  };
  auto items = get();
  EXPECT_TRUE(Find(items, "session")->ok) << Find(items, "session")->detail;
  EXPECT_EQ(Find(items, "secrets")->detail, "in der Datei /x");
  // Without the shell_status hook HotkeysOf returns at its first check.
  EXPECT_FALSE(Find(items, "hotkeys")->ok) << "no window here";
  // Neither the server nor the route is set up again; the next request must pick up the new cookie
  // by itself.
  cookie = "sid=other";
  items = get();
  EXPECT_FALSE(Find(items, "session")->ok);
  // rfind with position 0 tests for a prefix. The status that follows the bracket is left open.
  EXPECT_EQ(Find(items, "session")->detail.rfind("die Anmeldung wurde nicht erkannt (", 0), 0u)
      << Find(items, "session")->detail;
  // The token is sent here as well, so the 405 is about the method and not about access.
  EXPECT_EQ(
      c.Post("/api/doctor", {{"X-Kolm-Token", server->token()}}, "{}", "application/json")->status,
      405);
  // Stops the server while cookie and hub still exist. cookie is declared after server and so is
  // destroyed before it, and the hooks refer to it.
  server->Stop();
}

}  // namespace
}  // namespace kolm::local
