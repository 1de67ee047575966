/*
 * Checks how App picks, opens and saves the address of an instance, and how the start page, a
 * second launch and the instances hook reach that logic. The tests write desktop.json in a
 * temporary home, run an App with or without a window, and compare LaunchState, the saved address
 * and the ordered calls a fake window logged. The window matters: an address opened from the start
 * page is saved at once without one, but with one it is saved after its page has arrived.
 * LaunchState uses up launch requests and errors, so the order and number of calls to it count.
 */
#include "shell/app.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "pages/pages.h"
#include "shell/desktop_file.h"
#include "shell/presets.h"

namespace kolm::shell {
namespace {

// Records what the shell asked of the window.
class FakeWindow : public platform::WindowContext {
 public:
  void EvaluateScript(const std::string& script) override { Log("eval " + script); }
  void Reload() override { Log("reload"); }
  void LoadStartPage() override { Log("start"); }
  void ShowWindow() override { Log("show"); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // One list for all kinds of call, so a test can check their order across kinds, such as "show"
  // before the script that navigates.
  void Log(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Credentials go into a memory store, newly made on each call, so no secrets pass from one App to
// the next.
PlatformServices Services() {
  PlatformServices s;
  s.open_secrets = [] { return std::make_shared<local::MemoryCredentialStore>(); };
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value left by one test would become the
  // launch address in another.
  void TearDown() override { unsetenv("KOLM_OPEN_URL"); }
  // Writes the text as it is, past WriteInstances, so a test can also plant invalid JSON. The
  // temporary stream is flushed and closed at the end of the statement, before an App reads the
  // file.
  void WriteDesktop(const std::string& text) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() + "/desktop.json") << text;
  }
  testing::TempHome home;
};

TEST_F(AppTest, LaunchStatePrecedence) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    bool chooser;      // "Instanz wechseln..." before
    const char* second_launch;
    const char* arg;
    const char* env;
    const char* url;
    const char* saved;
    const char* error;
  } cases[] = {
      {"fresh", nullptr, false, nullptr, nullptr, nullptr, "", "", ""},
      {"saved", R"({"endpoint":"https://s.example"})", false, nullptr, nullptr, nullptr,
       "https://s.example", "https://s.example", ""},
      {"instances only", R"({"instances":["https://s.example"]})", false, nullptr, nullptr, nullptr,
       "", "", ""},
      {"broken file wins over all", "{", true, "o.example", "a.example", "e.example", "", "",
       "Die gespeicherte Adresse konnte nicht gelesen werden."},
      {"chooser wins over hand-over", R"({"endpoint":"https://s.example"})", true, nullptr,
       "a.example", nullptr, "", "https://s.example", ""},
      {"hand-over wins over arguments", R"({"endpoint":"https://s.example"})", false, "o.example",
       "a.example", nullptr, "https://o.example", "https://o.example", ""},
      {"argument wins over environment", nullptr, false, nullptr, "A.example:443", "e.example",
       "https://a.example", "https://a.example", ""},
      {"environment when no argument", R"({"endpoint":"https://s.example"})", false, nullptr,
       nullptr, " e.example ", "https://e.example", "https://e.example", ""},
      {"bad argument", R"({"endpoint":"https://s.example"})", false, nullptr, "ftp://x", nullptr,
       "", "https://s.example", "nur http und https sind erlaubt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home, and App saves what it opens, so the folder is cleared or the
    // address of one row would show up in the next.
    std::filesystem::remove_all(home.config_dir());
    if (c.file) WriteDesktop(c.file);
    c.env ? setenv("KOLM_OPEN_URL", c.env, 1) : unsetenv("KOLM_OPEN_URL");
    std::vector<std::string> args{"kolm-desktop"};
    if (c.arg) args.insert(args.end(), {"--endpoint", c.arg});
    // Built after the file and the environment are in place, so that it finds them whenever it
    // reads them.
    App app(args, &EmbeddedPages(), Services());
    if (c.second_launch) app.OnSecondInstance({"kolm-desktop", "--endpoint", c.second_launch});
    if (c.chooser) app.ShowChooser();
    // Asked once per App, because the call uses up the launch address and any error.
    Json got = app.LaunchState();
    EXPECT_EQ(got, (Json{{"url", c.url}, {"saved", c.saved}, {"error", c.error}}));
  }
}

TEST_F(AppTest, CommandLineActsOnceAndIsSaved) {
  App app({"kolm-desktop", "--endpoint", "Kolm.example/"}, &EmbeddedPages(), Services());
  EXPECT_EQ(app.LaunchState()["url"], "https://kolm.example");
  // Nothing but LaunchState has run, so that call did the saving: without a window there is no
  // page arrival to wait for.
  EXPECT_EQ(LoadEndpoint().value(), "https://kolm.example");
  ASSERT_TRUE(SaveEndpoint("https://other.example").ok());
  // A reload of the start page sees the saved address, not the command line again.
  EXPECT_EQ(app.LaunchState()["url"], "https://other.example");
}

TEST_F(AppTest, ChooserStaysUntilAnAddressIsOpened) {
  WriteDesktop(R"({"endpoint":"https://s.example"})");
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  FakeWindow window;
  app.Startup(&window);
  app.ShowChooser();
  EXPECT_EQ(window.calls().back(), "start");
  EXPECT_EQ(app.LaunchState()["url"], "");
  EXPECT_EQ(app.LaunchState()["url"], "") << "still the chooser after a reload";
  // The saved address is still offered to the chooser although url is empty.
  EXPECT_EQ(app.LaunchState()["saved"], "https://s.example");
  // Opening an address is what ends the chooser. The blanks are trimmed, and the result is the
  // normalised address for the page to go to.
  auto opened = app.CallMethod("OpenEndpoint", Json::array({" T.example "}));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), "https://t.example");
  EXPECT_EQ(app.LaunchState()["url"], "https://t.example");
}

// With a window an address is saved once its page arrived; one that fails to load shows the
// chooser again, with the reason, and leaves the saved address as it was.
TEST_F(AppTest, WindowedAddressIsSavedOnceItsPageArrives) {
  WriteDesktop(R"({"endpoint":"https://s.example"})");
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  platform::ShellCallbacks cb = app.Callbacks();
  FakeWindow window;
  app.Startup(&window);
  // The order of the rows matters: each begins by expecting s.example in the file, and the
  // "arrived" row changes it, so that one has to be last.
  struct Case {
    const char* what;
    std::function<void()> outcome;
    const char* error;  // empty: arrived
  };
  // The failing address carries a trailing slash that the messages drop. The last argument tells a
  // timeout from a refusal. The arrival is reported from login.t.example, as after a redirect, yet
  // the address saved is the one that was opened, t.example.
  const Case cases[] = {
      {"refused",
       [&] {
         cb.start_page_load_failed(&window, "https://t.example/",
                                   "Could not connect: Connection refused", false);
       },
       "Die Instanz https://t.example ist nicht erreichbar (Adresse und Netzwerk prüfen): Could "
       "not connect: Connection refused"},
      {"no first byte", [&] { cb.start_page_load_failed(&window, "https://t.example/", "", true); },
       "Die Instanz https://t.example antwortet nicht: innerhalb von 15 Sekunden kam keine "
       "Antwort (Adresse prüfen oder später erneut versuchen)."},
      {"arrived", [&] { cb.left_start_page(&window, "https://login.t.example/"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = app.CallMethod("OpenEndpoint", Json::array({"T.example"}));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(LoadEndpoint().value(), "https://s.example") << "saved before the page arrived";
    // Taken after OpenEndpoint, so the check for one more call covers the return to the start page
    // alone.
    size_t calls = window.calls().size();
    c.outcome();
    Json state = app.LaunchState();
    if (*c.error) {
      EXPECT_EQ(window.calls().size(), calls + 1);
      EXPECT_EQ(window.calls().back(), "start") << "back to the chooser";
      EXPECT_EQ(state["url"], "");
      // Differs from the file on purpose: the field shows t.example for correction while the file
      // keeps s.example.
      EXPECT_EQ(state["saved"], "https://t.example") << "the address tried stays in the field";
      EXPECT_EQ(state["error"], c.error);
      EXPECT_EQ(LoadEndpoint().value(), "https://s.example");
      EXPECT_EQ(app.LaunchState()["error"], "") << "shown once";
    } else {
      EXPECT_EQ(LoadEndpoint().value(), "https://t.example");
      EXPECT_EQ(state["url"], "https://t.example");
    }
  }
  // A hub page that commits later (a link, a reload) saves nothing.
  ASSERT_TRUE(SaveEndpoint("https://s.example").ok());
  // No opened address is pending any more, so this arrival has nothing to save.
  cb.left_start_page(&window, "https://elsewhere.example/");
  EXPECT_EQ(LoadEndpoint().value(), "https://s.example");
}

TEST_F(AppTest, PageMethods) {
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  auto presets = app.CallMethod("Presets", Json::array());
  ASSERT_TRUE(presets.ok());
  EXPECT_EQ(presets->size(), Presets().size());
  // Each address is normalised, and its position decides the label: production, beta, development.
  std::vector<Preset> all = PresetsFrom("App.Example", "https://beta.example/", "dev.example");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].label, "Produktion");
  EXPECT_EQ(all[0].url, "https://app.example");
  EXPECT_EQ(all[1].label, "Beta");
  EXPECT_EQ(all[1].url, "https://beta.example");
  EXPECT_EQ(all[2].label, "Entwicklung");
  // A build that names no instance offers none; one that names some offers only those.
  EXPECT_TRUE(PresetsFrom("", "", "").empty());
  // Empty positions are skipped without shifting the labels, so the second address alone is still
  // "Beta".
  std::vector<Preset> beta_only = PresetsFrom("", "beta.example", "");
  ASSERT_EQ(beta_only.size(), 1u);
  EXPECT_EQ(beta_only[0].label, "Beta");

  auto bad = app.CallMethod("OpenEndpoint", Json::array({"a b"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "die Adresse enthält Leerzeichen");
  // A call without its argument and an unknown method both come back as errors instead of crashing
  // the shell.
  EXPECT_FALSE(app.CallMethod("OpenEndpoint", Json::array()).ok());
  EXPECT_FALSE(app.CallMethod("Quit", Json::array()).ok());
}

TEST_F(AppTest, SaveFailureReachesTheChooser) {
  // A folder where the file belongs makes every write fail.
  std::filesystem::create_directories(home.config_dir() + "/desktop.json/x");
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  // There is no window, so saving happens within the call and the failure shows in its result.
  auto r = app.OpenEndpoint("a.example");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(AppTest, SecondLaunch) {
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  FakeWindow window;
  app.Startup(&window);
  app.OnSecondInstance({"kolm-desktop", "--endpoint", "bad address"});
  // The bad address still brings the window forward but neither navigates nor saves. It is also
  // the first call logged, so Startup alone asked nothing of this window.
  EXPECT_EQ(window.calls(), (Calls{"show"}));
  EXPECT_EQ(LoadEndpoint().value(), "");

  app.OnSecondInstance({"kolm-desktop", "--endpoint=n.example/<x>"});
  // The brackets are escaped in the script, while the file below holds them as typed.
  EXPECT_EQ(window.calls(),
            (Calls{"show", "show",
                   R"(eval window.location.replace("https://n.example/\u003cx\u003e"))"}));
  EXPECT_EQ(LoadEndpoint().value(), "https://n.example/<x>");
}

TEST_F(AppTest, HandOverBeforeTheWindowIsOpenedAtStartup) {
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  app.OnSecondInstance({"kolm-desktop", "--endpoint", "early.example"});
  FakeWindow window;
  app.Startup(&window);
  Calls calls = window.calls();
  ASSERT_GE(calls.size(), 2u);
  // Index 1 follows the call that shows the window; the lower bound on the size leaves room for
  // later calls.
  EXPECT_EQ(calls[1], R"(eval window.location.replace("https://early.example"))");
  EXPECT_NE(app.services(), nullptr);
}

TEST_F(AppTest, ServicesStartOnceUnderConcurrentCallers) {
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<local::Server*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      // A fatal assertion returns from this lambda alone. Its slot then stays null and differs
      // from the others in the comparison below.
      ASSERT_TRUE(app.EnsureServices());
      seen[i] = app.services();
    });
  // All threads must be joined before the slots are read; the join also makes their writes visible
  // here.
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  // The first start decided start-at-login and wrote it down.
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() + "/connections.json"));
}

TEST_F(AppTest, InstancesHookSwitchNavigates) {
  ASSERT_TRUE(
      WriteInstances({"https://a.example", {"https://a.example", "https://b.example"}, false})
          .ok());
  App app({"kolm-desktop"}, &EmbeddedPages(), Services());
  FakeWindow window;
  app.Startup(&window);
  // An empty action just reads and returns the configuration.
  auto read = app.Instances("", "", false);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(
      DumpCompact(read.value()),
      R"({"endpoint":"https://a.example","instances":["https://a.example","https://b.example"],"sidebar":false})");
  // z.example is a valid address but not in the list, and a switch accepts listed instances alone.
  EXPECT_FALSE(app.Instances("switch", "z.example", false).ok());
  EXPECT_TRUE(window.calls().empty()) << "a refused switch leaves the window where it is";
  ASSERT_TRUE(app.Instances("switch", "B.example", false).ok());
  EXPECT_EQ(window.calls(),
            (Calls{"show", R"(eval window.location.replace("https://b.example"))"}));
}

}  // namespace
}  // namespace kolm::shell
