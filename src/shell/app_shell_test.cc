/*
 * Drives an App with a recording window in place of a real one and checks what reaches the window:
 * menus, panels, scripts and notifications. Input comes in as page messages, menu clicks, hotkeys,
 * second launches and desktop answers, and the tests then read the recorder or ShellStatus. Most
 * App tests share a fixture that saves an address before Startup, because page messages are obeyed
 * or ignored by comparing their origin with that address. The Notifier tests at the end need no
 * App and cover status without a window and local time text.
 */
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/testing/time_zone.h"

#include "base/testing/temp_home.h"
#include "pages/pages.h"
#include "shell/app.h"
#include "shell/desktop_file.h"

namespace kolm::shell {
namespace {

using platform::MenuItem;

// Records what the shell asked of the window; menu clicks are made by the test.
class ShellWindow : public platform::WindowContext {
 public:
  void EvaluateScript(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(script);
  }
  void Reload() override {}
  void LoadStartPage() override {}
  void ShowWindow() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++shown_;
  }
  void SetMenu(std::vector<MenuItem> menu) override {
    std::lock_guard<std::mutex> lock(mu_);
    menus_.push_back(std::move(menu));
  }
  void ShowPanel(const platform::PanelParams& params) override {
    std::lock_guard<std::mutex> lock(mu_);
    panels_.push_back(params);
  }
  // Setup succeeds here, and the status test relies on that when it expects the permission
  // "granted".
  Status SetUpNotifications() override { return Status::Ok(); }
  Status SendNotification(const std::string& id, const std::string& title,
                          const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the failure switch is looked at, so a refused send still shows up in sent();
    // the notification test reads the text of a failed one.
    sent_.push_back(id + "|" + title + "|" + body);
    if (fail_send_) return Error("org.freedesktop.Notifications fehlt");
    return Status::Ok();
  }

  void InstallHotkeys(std::function<void(int)> on_hotkey,
                      std::function<void(platform::HotkeyStatus)> on_status) override {
    // Keeps the callbacks instead of acting on them, so a test decides when a key fires or the
    // desktop answers. A second install would replace them and raise the counter.
    std::lock_guard<std::mutex> lock(mu_);
    ++hotkey_installs_;
    on_hotkey_ = std::move(on_hotkey);
    on_status_ = std::move(on_status);
  }
  // What the backend does when a key fires or the desktop answers.
  void FireHotkey(int number) {
    // Copied under the lock and called after it is released. Hotkey 1 ends in ShowPanel on this
    // same object, which takes mu_ again; std::mutex is not recursive, so calling with the lock
    // held would deadlock. InstallHotkeys must have run before, since calling an empty
    // std::function throws.
    std::function<void(int)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = on_hotkey_;
    }
    fn(number);
  }
  void ReportHotkeys(platform::HotkeyStatus st) {
    // Same pattern as FireHotkey: the callback runs without the lock, so it may call back into the
    // window.
    std::function<void(platform::HotkeyStatus)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = on_status_;
    }
    fn(std::move(st));
  }
  int hotkey_installs() {
    std::lock_guard<std::mutex> lock(mu_);
    return hotkey_installs_;
  }

  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> lock(mu_);
    return scripts_;
  }
  std::vector<std::vector<MenuItem>> menus() {
    std::lock_guard<std::mutex> lock(mu_);
    return menus_;
  }
  std::vector<platform::PanelParams> panels() {
    std::lock_guard<std::mutex> lock(mu_);
    return panels_;
  }
  int shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  void set_fail_send(bool f) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_send_ = f;
  }

 private:
  // Guards the recorded data and switches below. The accessors return copies, so a test can walk a
  // result after the lock is gone while further calls are being recorded.
  std::mutex mu_;
  std::vector<std::string> scripts_;
  std::vector<std::vector<MenuItem>> menus_;
  std::vector<platform::PanelParams> panels_;
  std::vector<std::string> sent_;
  bool fail_send_ = false;
  int hotkey_installs_ = 0;
  std::function<void(int)> on_hotkey_;
  std::function<void(platform::HotkeyStatus)> on_status_;
  int shown_ = 0;
};

// Flattens one menu level into strings for comparison: a separator becomes "-", an accelerator
// follows its label after a space, as in "Neu laden CmdOrCtrl+r". Nested items are not visited, so
// a test passes the inner list itself, such as bar[1].items.
std::vector<std::string> Labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& m : items)
    out.push_back(m.kind == MenuItem::Kind::kSeparator
                      ? "-"
                      : m.label + (m.accelerator.empty() ? "" : " " + m.accelerator));
  return out;
}

class AppShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before Startup: kolm.example is the address whose pages the tests expect to be
    // obeyed. A failed save ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(SaveEndpoint("https://kolm.example").ok());
    app.Startup(&window);
  }
  // Takes body before title so that most calls can leave the title out; the message itself holds
  // them the other way round.
  void Post(const std::string& page, const std::string& action, const std::string& body,
            const std::string& title = "") {
    app.HandleShellMessage({page, action, title, body});
  }
  std::string LastScript() {
    auto s = window.scripts();
    return s.empty() ? "" : s.back();
  }
  // Members are built in this order and destroyed in reverse. The temporary home therefore exists
  // before App is constructed, and the window whose address Startup received outlives App.
  testing::TempHome home;
  ShellWindow window;
  App app{{"kolm-desktop"}, &EmbeddedPages(), PlatformServices{}};
};

TEST_F(AppShellTest, MenuBarAndPageMenus) {
  ASSERT_FALSE(window.menus().empty()) << "startup builds the menu once the services run";
  auto bar = window.menus().back();
  EXPECT_EQ(Labels(bar),
            (std::vector<std::string>{"KOLM AI", "Ablage", "Funktionen", "Bearbeiten", "Fenster"}));
  EXPECT_EQ(Labels(bar[1].items), (std::vector<std::string>{"Instanz wechseln... CmdOrCtrl+Shift+i",
                                                            "Neu laden CmdOrCtrl+r"}));
  EXPECT_EQ(
      Labels(bar[2].items),
      (std::vector<std::string>{"Einstellungen... CmdOrCtrl+,", "Datenbank anbinden...",
                                "Tunnel...", "Sandbox...", "-", "Composer CmdOrCtrl+Shift+j"}));

  // Baseline for the rebuild checks below, which compare counts because the number of builds
  // during startup is not part of the contract.
  size_t builds = window.menus().size();
  Post("https://kolm.example/chat", "menu", "[]");
  EXPECT_EQ(window.menus().size(), builds) << "empty before and after: no rebuild";

  // The host is in capitals on purpose: the origin still matches the saved address. Both menus
  // arrive in one message and cause one rebuild, and they land between "Bearbeiten" and "Fenster",
  // hence the indices 4 and 5 below.
  Post("https://KOLM.example/chat", "menu", R"([
    {"label":"Ansicht","items":[{"id":"dark","label":"Dunkel","checked":false,"accelerator":"CmdOrCtrl+Shift+d"}]},
    {"label":"Hilfe","items":[{"id":"docs","label":"Doku"}]}])");
  ASSERT_EQ(window.menus().size(), builds + 1);
  bar = window.menus().back();
  EXPECT_EQ(Labels(bar), (std::vector<std::string>{"KOLM AI", "Ablage", "Funktionen", "Bearbeiten",
                                                   "Ansicht", "Hilfe", "Fenster"}));
  // The entry has a "checked" member, and even the value false makes it a check item. "docs" has
  // none and stays a plain entry.
  EXPECT_EQ(bar[4].items[0].kind, MenuItem::Kind::kCheck);
  bar[4].items[0].on_click(true);
  EXPECT_EQ(
      LastScript(),
      R"(window.dispatchEvent(new CustomEvent("kolm-shell-menu-click",{detail:{"checked":true,"id":"dark"}}));)");
  bar[5].items[0].on_click(true);
  EXPECT_NE(LastScript().find(R"({"checked":false,"id":"docs"})"), std::string::npos)
      << "a plain entry always sends false";
  EXPECT_EQ(
      DumpCompact(app.ShellStatus()["webMenus"]),
      R"([{"label":"Ansicht","items":[{"label":"Dunkel","accelerator":"Umschalt+Strg+D","submenu":false}]},)"
      R"({"label":"Hilfe","items":[{"label":"Doku","accelerator":"","submenu":false}]}])");

  // Refused requests leave the menus and answer with the message; the label cannot break out.
  Post(
      "https://kolm.example/", "menu",
      R"([{"label":"</script>","items":[{"id":"i","label":"I","accelerator":"CmdOrCtrl+Shift+I"}]}])");
  EXPECT_EQ(
      LastScript(),
      R"(window.dispatchEvent(new CustomEvent("kolm-shell-menu-error",{detail:{"message":"Kürzel CmdOrCtrl+Shift+i gehört der App"}}));)");
  Post("https://kolm.example/", "menu", R"([{"label":"</script>","items":[{"label":"x"}]}])");
  EXPECT_EQ(
      LastScript(),
      R"(window.dispatchEvent(new CustomEvent("kolm-shell-menu-error",{detail:{"message":"Menü \"\u003c/script\u003e\": Eintrag \"x\" braucht eine gültige id"}}));)");
  // Still the one rebuild from the accepted message; neither refusal added another.
  EXPECT_EQ(window.menus().size(), builds + 1);

  // Other sites, another port or an explicit default port are not obeyed.
  for (const char* page : {"https://evil.example/", "https://kolm.example:443/",
                           "http://kolm.example/", "kolm-app://app/index.html"}) {
    // The page's two menus are still in place, so an obeyed empty list would remove them and
    // rebuild. That makes the unchanged count below a real proof, unlike an empty list sent to a
    // bar without page menus.
    Post(page, "menu", "[]");
    Post(page, "settings", "");
  }
  EXPECT_EQ(window.menus().size(), builds + 1);
  EXPECT_TRUE(window.panels().empty());

  // A finished navigation removes the page's menus.
  app.DomReady(&window);
  // Seven entries minus "Ansicht" and "Hilfe" leaves the five the shell builds itself.
  EXPECT_EQ(Labels(window.menus().back()).size(), 5u);
  EXPECT_NE(window.scripts().back().find("kolm-shell-ready"), std::string::npos)
      << "the bridge script runs after every navigation";
}

TEST_F(AppShellTest, ComposerItemFollowsTheShortcut) {
  // Judging by the expected strings, the first flag of a shortcut gives CmdOrCtrl, the third
  // OptionOrAlt and the fourth Ctrl. The key keeps its case, so "K" ends as "Ctrl+K".
  struct Case {
    local::Shortcut s;
    const char* want;
  } cases[] = {
      {{"k", true, false, true, false}, "CmdOrCtrl+OptionOrAlt+k"},
      {{"j", false, false, true, false}, "OptionOrAlt+j"},
      {{"K", false, false, false, true}, "Ctrl+K"},
  };
  for (const auto& c : cases) {
    size_t builds = window.menus().size();
    // The shortcut is changed through the services, not through App; the rebuild has to follow
    // from that change alone, before the call returns.
    ASSERT_TRUE(app.services()->state_owner().SetShortcut(c.s).ok());
    EXPECT_EQ(app.ComposerAccelerator(), c.want) << c.s.key;
    ASSERT_GT(window.menus().size(), builds) << "a changed shortcut rebuilds the menu";
    // Index 2 is "Funktionen", whose last item is the composer.
    EXPECT_EQ(window.menus().back()[2].items.back().accelerator, c.want);
  }
}

TEST_F(AppShellTest, PanelsFromBridgeAndHotkeys) {
  Post("https://kolm.example/", "settings", "");
  app.OnHotkey(1);
  app.OnHotkey(2);
  // Number 3 has no panel: the bridge message, key 1 and key 2 account for the three panels
  // expected below.
  app.OnHotkey(3);
  auto panels = window.panels();
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_EQ(panels[0].key, "settings");
  EXPECT_EQ(panels[0].title, "Einstellungen");
  // A page asking for settings lands in the menu section, while hotkey 2 opens the overview.
  EXPECT_NE(panels[0].url.find("/settings.html?section=menu&token="), std::string::npos);
  EXPECT_EQ(panels[0].width, 1040);
  EXPECT_FALSE(panels[0].anchor_bottom);
  EXPECT_EQ(panels[1].key, "composer");
  EXPECT_NE(panels[1].url.find("/composer.html?token="), std::string::npos);
  EXPECT_TRUE(panels[1].anchor_bottom);
  EXPECT_EQ(panels[1].height, 520);
  EXPECT_NE(panels[2].url.find("section=overview"), std::string::npos);
}

// "kolm-desktop --composer" and "--settings=SECTION": performed by the first launch once its
// window is up, or handed over by a second one, also before the first window is up.
TEST(AppLaunchActionTest, OwnAndHandedOver) {
  testing::TempHome home;
  ShellWindow window;
  App app({"kolm-desktop", "--settings=tunnel"}, &EmbeddedPages(), PlatformServices{});
  // No window exists yet, so this request has to wait beside the one from the command line.
  // Startup performs both, the own one first, which fixes the indices 0 and 1 below.
  app.OnSecondInstance({"/usr/bin/kolm-desktop", "--composer"});
  EXPECT_TRUE(window.panels().empty());
  app.Startup(&window);
  auto panels = window.panels();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_NE(panels[0].url.find("/settings.html?section=tunnel&token="), std::string::npos);
  EXPECT_EQ(panels[1].key, "composer");

  // Without a section the settings open at the overview.
  app.OnSecondInstance({"/usr/bin/kolm-desktop", "--settings"});
  // The bad address does not stop the composer from opening, and it does not bring up the main
  // window either.
  app.OnSecondInstance({"/usr/bin/kolm-desktop", "--composer", "--endpoint", "bad address"});
  EXPECT_EQ(window.shown(), 0) << "a panel comes to the front instead of the main window";
  app.OnSecondInstance({"/usr/bin/kolm-desktop", "--settings=menu", "--endpoint=b.example"});
  panels = window.panels();
  // Two panels from startup plus one from each of the three launches since.
  ASSERT_EQ(panels.size(), 5u);
  EXPECT_NE(panels[2].url.find("section=overview"), std::string::npos);
  EXPECT_EQ(panels[3].key, "composer");
  EXPECT_NE(panels[4].url.find("section=menu"), std::string::npos);
  EXPECT_EQ(window.shown(), 1) << "the address is opened as well";
  EXPECT_EQ(LoadEndpoint().value(), "https://b.example");
  // A launch without arguments opens no panel and just brings the window forward, raising the
  // count from 1 to 2.
  app.OnSecondInstance({"/usr/bin/kolm-desktop"});
  EXPECT_EQ(window.panels().size(), 5u);
  EXPECT_EQ(window.shown(), 2);
}

TEST_F(AppShellTest, NotificationsAndStatus) {
  app.ShowNotification("   ", "body");
  EXPECT_TRUE(window.sent().empty()) << "a blank title posts nothing";

  Post("https://kolm.example/", "notification", "", "");
  // Title and body are trimmed before sending. The message before it had neither and sent nothing,
  // so one entry is expected.
  Post("https://kolm.example/", "notification", " Text ", " Neu ");
  ASSERT_EQ(window.sent().size(), 1u);
  EXPECT_NE(window.sent()[0].find("|Neu|Text"), std::string::npos);
  // rfind with position 0 can match at the start alone, which makes this a prefix check on the id.
  EXPECT_EQ(window.sent()[0].rfind("kolm-", 0), 0u);
  auto st = app.ShellStatus()["notifications"];
  EXPECT_EQ(st["permission"], "granted");
  EXPECT_EQ(st["lastError"], "");
  EXPECT_TRUE(st.contains("lastAt"));

  window.set_fail_send(true);
  // The error goes both ways: returned to the caller and kept as lastError for the status.
  EXPECT_EQ(app.TestNotification().message(), "org.freedesktop.Notifications fehlt");
  EXPECT_EQ(app.ShellStatus()["notifications"]["lastError"], "org.freedesktop.Notifications fehlt");
  EXPECT_NE(window.sent().back().find("|KOLM AI|Systemhinweise funktionieren."), std::string::npos);
}

// The desktop may answer after the install and again later; each answer replaces the status,
// whose members keep their order for older pages.
TEST_F(AppShellTest, HotkeyStatusFollowsEveryAnswer) {
  EXPECT_EQ(window.hotkey_installs(), 1);
  // Startup has installed the hotkeys but no answer has come, so the status still holds its
  // defaults. Comparing the dumped text checks the member order too.
  EXPECT_EQ(DumpCompact(app.ShellStatus()["hotkeys"]),
            R"({"state":"off","message":"","keys":[],"via":""})");
  platform::HotkeyStatus st;
  st.state = "off";
  st.message = "wartet";
  st.keys = {{1, "Umschalt+Strg+J", false}, {2, "Strg+,", false}};
  st.via = "portal";
  window.ReportHotkeys(st);
  EXPECT_EQ(DumpCompact(app.ShellStatus()["hotkeys"]),
            R"({"state":"off","message":"wartet","keys":[{"number":1,"label":"Umschalt+Strg+J",)"
            R"("active":false},{"number":2,"label":"Strg+,","active":false}],"via":"portal"})");
  st.state = "partial";
  st.message = "Von der Arbeitsumgebung nicht vergeben: Strg+,";
  // Replaces the whole key, label included: the desktop may grant another combination than the one
  // requested.
  st.keys[0] = {1, "Ctrl+Alt+J", true};
  window.ReportHotkeys(st);
  auto hotkeys = app.ShellStatus()["hotkeys"];
  EXPECT_EQ(hotkeys["state"], "partial");
  EXPECT_EQ(hotkeys["keys"][0]["label"], "Ctrl+Alt+J");
  EXPECT_EQ(hotkeys["keys"][0]["active"], true);

  // Runs through the callback handed over at install, so it also proves that the hotkey is wired
  // to the panels.
  window.FireHotkey(1);
  ASSERT_EQ(window.panels().size(), 1u);
  EXPECT_EQ(window.panels()[0].key, "composer");
}

TEST(NotifierTest, StatusBeforeAnswerAndIds) {
  Notifier n;
  EXPECT_EQ(DumpCompact(n.StatusJson()), R"({"permission":"unknown","lastError":""})");
  EXPECT_NE(n.NextId(), n.NextId());
  // Sending without a window returns an error instead of touching the null pointer.
  EXPECT_EQ(n.Send(nullptr, "a", "b").message(), "das Fenster ist noch nicht bereit");
  n.Init(nullptr);
  auto st = n.StatusJson();
  EXPECT_EQ(st["permission"], "unavailable");
  EXPECT_EQ(st["lastError"], "das Fenster ist noch nicht bereit");
  // Neither the refused send nor the failed setup counts as a notification, so no time is
  // recorded.
  EXPECT_FALSE(st.contains("lastAt"));
}

// Fixed instants in zones with half-hour offsets, west of UTC and with summer time.
TEST(NotifierTest, LocalTimeWithOffset) {
  // Worked example: 1719835200 is noon UTC on 1 July 2024. St. John's is two and a half hours
  // behind in summer, giving 09:30 and -02:30; in January the offset is -03:30. UTC is written as
  // +00:00, not as Z.
  struct Case {
    const char* tz;
    std::time_t at;
    const char* text;
  } cases[] = {
      {"UTC", 1719835200, "2024-07-01T12:00:00+00:00"},
      {"Asia/Kolkata", 1705320000, "2024-01-15T17:30:00+05:30"},
      {"America/St_Johns", 1719835200, "2024-07-01T09:30:00-02:30"},
      {"America/St_Johns", 1705320000, "2024-01-15T08:30:00-03:30"},
      {"America/New_York", 1719835200, "2024-07-01T08:00:00-04:00"},
      {"America/New_York", 1705320000, "2024-01-15T07:00:00-05:00"},
  };
  kolm::testing::TimeZone zone;
  for (const auto& c : cases) {
    zone.Set(c.tz);
    EXPECT_EQ(LocalRfc3339(std::chrono::system_clock::from_time_t(c.at)), c.text) << c.tz;
  }
}

}  // namespace
}  // namespace kolm::shell
