// What a user reads when the print system, a SQLite path or the desktop lets an action down:
// the route's own German text, then the German cause with the next step, and only then the
// library's words. Each case is met for real (a stopped print system, a missing folder, a text
// file, a desktop without a file manager); only missing rights are played by a stand-in lpadmin,
// since these tests run as root.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "local/services/local_services.h"
#include "pages/pages.h"
#include "private_cupsd.h"

namespace kolm::local {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

struct Case {
  const char* what;
  const char* route;
  // Prepares the case and gives the request's body.
  std::function<std::string(const std::string& root)> body;
  const char* prefix;   // the route's own text, kept as it is
  const char* cause;    // German, with the next step in brackets where there is one
  const char* library;  // the library's or tool's words, which must come after the cause
};

TEST(FailureTexts, GermanCauseAndNextStepComeBeforeTheLibrarysText) {
  const Case cases[] = {
      {"print system not running", "/api/printers/add",
       [](const std::string&) {
         kolm::testing::PrivateCupsd::Unreachable();
         return std::string(R"({"name":"Ablage","spaceId":"s1","spaceName":"Team"})");
       },
       "der Drucker konnte nicht angelegt werden: ", "CUPS läuft nicht (sudo systemctl start cups)",
       "lpadmin: "},
      {"no rights to add a printer", "/api/printers/add",
       [](const std::string& root) {
         Put(root + "/bin/lpadmin", "#!/bin/sh\necho 'lpadmin: Forbidden'\nexit 1\n", 0755);
         setenv("PATH", (root + "/bin:" + getenv("PATH")).c_str(), 1);
         return std::string(R"({"name":"Ablage","spaceId":"s1","spaceName":"Team"})");
       },
       "der Drucker konnte nicht angelegt werden: ",
       "keine Berechtigung für die Druckerverwaltung (sudo usermod -aG lpadmin $USER",
       "lpadmin: Forbidden"},
      {"SQLite folder missing", "/api/databases/connect",
       [](const std::string& root) {
         return R"({"engine":"sqlite","path":")" + root + R"(/nirgends/x.db"})";
       },
       "keine Verbindung: ", "der Ordner ROOT/nirgends existiert nicht (den Ordner anlegen",
       "unable to open database file"},
      {"SQLite path is a text file", "/api/databases/connect",
       [](const std::string& root) {
         Put(root + "/notes.txt", std::string(4096, 'x'));
         return R"({"engine":"sqlite","path":")" + root + R"(/notes.txt"})";
       },
       "keine Verbindung: ", "keine SQLite-Datenbank", "file is not a database"},
      {"SQLite path is a folder", "/api/databases/connect",
       [](const std::string& root) {
         fs::create_directories(root + "/ordner");
         return R"({"engine":"sqlite","path":")" + root + R"(/ordner"})";
       },
       "keine Verbindung: ", "ROOT/ordner ist ein Ordner (den Pfad einer Datei angeben)",
       "unable to open database file"},
      {"no file manager", "/api/extension/open",
       [](const std::string& root) {
         fs::create_directories(root + "/config/Kolm/browser-extension");
         // A desktop that knows no application at all.
         setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
         setenv("XDG_DATA_DIRS", (root + "/data").c_str(), 1);
         return std::string("{}");
       },
       "Der Ordner ROOT/config/Kolm/browser-extension konnte nicht geöffnet werden: ",
       "kein Dateimanager eingerichtet (einen installieren", "No application is registered"},
  };
  const std::string path = getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kolm::testing::TempHome home;
    setenv("PATH", path.c_str(), 1);
    std::string body = c.body(home.root());
    auto started =
        StartLocalServices(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(started.ok()) << started.error().message();
    Server& server = *started.value();
    ApiResponse r = server.Dispatch({"POST", c.route, body}, server.token(), true);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string message = Json::parse(r.body, nullptr, false).value("error", "");

    auto rooted = [&](std::string text) {
      for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT"))
        text.replace(at, 4, home.root());
      return text;
    };
    std::string prefix = rooted(c.prefix), cause = rooted(c.cause);
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    size_t cause_at = message.find(cause);
    ASSERT_EQ(cause_at, prefix.size()) << message;
    // Whatever the library said follows the cause and its next step, after ": ".
    size_t after = message.find("): ", cause_at);
    if (after == std::string::npos) after = message.find(": ", cause_at + cause.size());
    ASSERT_NE(after, std::string::npos) << "no library text after the cause: " << message;
    if (*c.library) {
      EXPECT_NE(message.find(c.library, after), std::string::npos) << message;
    }
    EXPECT_EQ(message.find(c.library), message.find(c.library, after)) << message;
  }
  setenv("PATH", path.c_str(), 1);
  unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace kolm::local
